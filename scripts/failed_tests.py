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
        shown = output[-args.lines:]
        print(f"---- {args.suite}: {case.get('name')} failed after {float(case.get('time') or 0):.1f} s; "
              f"the last {len(shown)} of its {len(output)} output lines:")
        for line in shown:
            print(f"  {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
