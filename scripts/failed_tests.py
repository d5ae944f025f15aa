#!/usr/bin/env python3
"""Prints the end of each failed test's own output from a CTest JUnit file, so that a failing run
of the test command says why without its logs.

    failed_tests.py SUITE JUNIT_XML [--lines N]

Prints nothing when no test failed; a file that is missing or unreadable is said in one line.
"""

import argparse
import sys
import xml.etree.ElementTree as ElementTree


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
        if case.get("status") != "fail":
            continue
        output = (case.findtext("system-out") or "").rstrip("\n").split("\n")
        print(f"---- {args.suite}: {case.get('name')} failed after {float(case.get('time') or 0):.1f} s")
        # A program of many GoogleTest cases (one CTest test under Wine): each failed case's own
        # lines, wherever it ran, and those of a case it never ended; otherwise the end of the output.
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
    """The lines of each GoogleTest case that ended failed, from its RUN line to its FAILED line."""
    sections = []
    start = None
    for i, line in enumerate(output):
        if line.startswith("[ RUN      ] "):
            start = i
        elif line.startswith("[  FAILED  ] ") and line.rstrip().endswith(")") and start is not None:
            sections.append((line[len("[  FAILED  ] "):].strip(), output[start:i + 1]))
            start = None
        elif line.startswith("[       OK ] "):
            start = None
    if start is not None:
        # A case that never ended: the program was ended in it (a hang, a crash).
        sections.append((output[start][len("[ RUN      ] "):].strip() + ", which never ended", output[start:]))
    return sections


if __name__ == "__main__":
    sys.exit(main())
