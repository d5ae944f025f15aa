#!/usr/bin/env python3
"""Prints why each failed test of a CTest JUnit report failed, so that a failing run of the test
command says why without its logs: the end of the test's own output, and for a GoogleTest program
(one CTest test under Wine) the lines of each of its cases that failed or never ended; a test that
did not run is named with CTest's reason.

    failed_tests.py SUITE JUNIT_XML [--lines N]

Prints nothing when every test passed or was skipped; a report that is missing or unreadable is
said in one line.
"""

import argparse
import re
import sys
import xml.etree.ElementTree as ElementTree

# The line that ends a GoogleTest case, whatever its outcome; the summary's lines have no time.
CASE_END = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (.*) \(\d+ ms\)$")
CASE_START = "[ RUN      ] "


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("suite")
    parser.add_argument("junit")
    parser.add_argument("--lines", type=int, default=60)
    args = parser.parse_args()
    try:
        root = ElementTree.parse(args.junit).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"== {args.suite}: no test report to show failures from ({error})")
        return 0
    for case in root.iter("testcase"):
        status = case.get("status")
        output = (case.findtext("system-out") or "").rstrip("\n").split("\n")
        if status == "notrun":
            reason = case.find("skipped")
            message = reason.get("message", "") if reason is not None else ""
            # A skip is the test's own choice; anything else kept it from running at all.
            if message.startswith("SKIP_"):
                continue
            print(f"---- {args.suite}: {case.get('name')} did not run: {message or 'no reason given'}")
            for line in output[-args.lines:]:
                if line:
                    print(f"  {line}")
            continue
        if status != "fail":
            continue
        print(f"---- {args.suite}: {case.get('name')} failed after {float(case.get('time') or 0):.1f} s")
        sections = failed_cases(output)
        if not sections:
            sections = [("the end of its output", output)]
        for what, lines in sections:
            shown = lines[-args.lines:]
            print(f"  -- {what}: the last {len(shown)} of {len(lines)} lines")
            for line in shown:
                print(f"  {line}")
    return 0


def failed_cases(output: list[str]) -> list[tuple[str, list[str]]]:
    """The lines of each GoogleTest case that failed, from its RUN line to its last, and of a case
    its program was ended in (a hang, a crash): from its RUN line to the end of the output."""
    sections = []
    start = None
    for i, line in enumerate(output):
        if line.startswith(CASE_START):
            start = i
            continue
        end = CASE_END.match(line)
        if end and start is not None:
            if end.group(1) == "FAILED":
                sections.append((end.group(2), output[start:i + 1]))
            start = None
    if start is not None:
        sections.append((output[start][len(CASE_START):].strip() + ", which never ended", output[start:]))
    return sections


if __name__ == "__main__":
    sys.exit(main())
