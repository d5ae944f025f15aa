#!/usr/bin/env python3
"""What the test command prints of a failing run: scripts/failed_tests.py for each CTest JUnit
report, and scripts/test_steps.sh for a suite that gave no summary."""

import os
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAILED_TESTS = os.path.join(ROOT, "scripts", "failed_tests.py")
TEST_STEPS = os.path.join(ROOT, "scripts", "test_steps.sh")


def case(name, status, output, reason=None, time="1.5"):
    inner = ""
    if status == "fail":
        inner += '<failure message=""/>'
    if reason is not None:
        inner += f'<skipped message="{escape(reason)}"/>'
    return (f'<testcase name="{name}" classname="{name}" time="{time}" status="{status}">{inner}'
            f"<system-out>{escape(output)}</system-out></testcase>")


def report(*cases):
    return '<?xml version="1.0" encoding="UTF-8"?><testsuite name="x">' + "".join(cases) + "</testsuite>"


def gtest(*lines):
    return "\n".join(lines) + "\n"


# A Wine program: one CTest test whose GoogleTest cases passed, failed or were skipped.
PROGRAM = gtest(
    "[==========] Running 4 tests from 1 test suite.",
    "[ RUN      ] Host.Passes",
    "[       OK ] Host.Passes (3 ms)",
    "[ RUN      ] Host.Fails",
    "host_test.cpp:10: Failure",
    "the user was kept waiting",
    "[  FAILED  ] Host.Fails (12 ms)",
    "[ RUN      ] Host.Skips",
    "host_test.cpp:20: Skipped",
    "no display",
    "[  SKIPPED ] Host.Skips (0 ms)",
    "[ RUN      ] Host.PassesToo",
    "[       OK ] Host.PassesToo (1 ms)",
    "[==========] 4 tests from 1 test suite ran. (16 ms total)",
    "[  PASSED  ] 2 tests.",
    "[  SKIPPED ] 1 test, listed below:",
    "[  SKIPPED ] Host.Skips",
    "[  FAILED  ] 1 test, listed below:",
    "[  FAILED  ] Host.Fails",
)


class FailedTests(unittest.TestCase):
    def printed(self, xml, path=None):
        with tempfile.TemporaryDirectory() as folder:
            if path is None:
                path = os.path.join(folder, "suite.junit.xml")
                with open(path, "w", encoding="utf-8") as out:
                    out.write(xml)
            run = subprocess.run([sys.executable, FAILED_TESTS, "mingw", path, "--lines", "20"],
                                 capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_each_report_says_what_failed_and_only_that(self):
        rows = [
            ("a failed case among passing ones",
             report(case("page_host_tests", "fail", PROGRAM), case("other_tests", "run", "[  PASSED  ] 1 test.")),
             ["---- mingw: page_host_tests failed after 1.5 s",
              "  -- Host.Fails: the last 4 of 4 lines",
              "  [ RUN      ] Host.Fails",
              "  the user was kept waiting",
              "  [  FAILED  ] Host.Fails (12 ms)"],
             ["other_tests", "Host.Passes", "Host.Skips", "never ended", "PASSED"]),
            ("a failed case followed by a skipped one",
             report(case("page_host_tests", "fail", PROGRAM.split("[ RUN      ] Host.PassesToo")[0] +
                         "[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Host.Fails\n")),
             ["  -- Host.Fails: the last 4 of 4 lines"],
             ["Host.Skips", "never ended", "listed below"]),
            ("a case its program never ended",
             report(case("page_host_tests", "fail", gtest(
                 "[ RUN      ] Host.Passes", "[       OK ] Host.Passes (3 ms)",
                 "[ RUN      ] Host.Hangs", "waiting for the tab", "the test main: Host.Hangs passed its limit"),
                 time="100.0")),
             ["---- mingw: page_host_tests failed after 100.0 s",
              "  -- Host.Hangs, which never ended: the last 3 of 3 lines",
              "  waiting for the tab",
              "  the test main: Host.Hangs passed its limit"],
             ["Host.Passes"]),
            ("a failure that is not GoogleTest's",
             report(case("wine_page_end_to_end", "fail", "starting Chromium\nFAILED at: the pairing screen\n")),
             ["---- mingw: wine_page_end_to_end failed after 1.5 s",
              "  -- the end of its output: the last 2 of 2 lines",
              "  FAILED at: the pairing screen"],
             []),
            ("a test that did not run, and one that skipped",
             report(case("wine_e2e_tests", "notrun", "Unable to find executable: /build/wine_e2e_tests",
                         reason="Unable to find executable"),
                    case("window_tests", "notrun", "no display\n", reason="SKIP_RETURN_CODE=77")),
             ["---- mingw: wine_e2e_tests did not run: Unable to find executable",
              "  Unable to find executable: /build/wine_e2e_tests"],
             ["window_tests"]),
            ("every test passed",
             report(case("page_host_tests", "run", PROGRAM.replace("FAILED", "OK"))),
             [],
             ["----"]),
        ]
        for name, xml, shown, not_shown in rows:
            with self.subTest(name):
                out = self.printed(xml)
                lines = out.splitlines()
                for line in shown:
                    self.assertIn(line, lines, out)
                for text in not_shown:
                    self.assertNotIn(text, out)
                if not shown:
                    self.assertEqual(out, "")

    def test_a_missing_or_unreadable_report_is_said_in_one_line(self):
        for name, xml, path in [("missing", None, "/nonexistent/suite.junit.xml"),
                                ("unreadable", "<testsuite><testcase", None)]:
            with self.subTest(name):
                out = self.printed(xml, path)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertTrue(out.startswith("== mingw: no test report to show failures from ("), out)


class SuiteWithoutSummary(unittest.TestCase):
    def test_its_logs_last_lines_are_printed_and_it_counts_as_a_failure(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "gui.log")
            with open(log, "w", encoding="utf-8") as out:
                out.write("".join(f"line {i}\n" for i in range(100)))
                out.write("with_display: Xvfb did not start within 20 s; its log:\n(EE) no screens found\n")
            script = (f'source "{TEST_STEPS}"; passed=3 failed=0 status=0; '
                      f'count_ctest gui "{log}" 125; echo "totals $passed $failed $status"')
            run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60, check=False)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "== gui: no test summary (exit status 125)", run.stdout)
        self.assertEqual(lines[1], f"  -- the last 40 of 102 lines of {log}:")
        self.assertEqual(lines[2], "  line 62")
        self.assertEqual(lines[-3:], ["  with_display: Xvfb did not start within 20 s; its log:",
                                      "  (EE) no screens found", "totals 3 1 1"])


if __name__ == "__main__":
    unittest.main()
