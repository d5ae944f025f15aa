# The steps of the test command (scripts/test.sh), apart from its run so that a test can drive them:
# building a preset, running a CTest suite and counting what it reported, and saying why a step
# failed. They add to the command's totals `passed`, `failed` and `status`, and keep their logs in
# `log_dir`; `started` and `jobs` are the command's too. Sourced by bash.

# The last `$2` lines (40 unless given) of the log `$1`, indented under a line that says which.
show_end() {
  local log=$1 count=${2:-40} total
  total=$(wc -l <"$log" 2>/dev/null) || total=0
  echo "  -- the last $((total < count ? total : count)) of $total lines of $log:"
  tail -n "$count" "$log" 2>/dev/null | sed 's/^/  /'
}

# Each CTest run also writes a JUnit report, whose failed tests' own output is shown at the end.
# CTest keeps the end of a long output, where a test says what failed.
report_args() { echo "--output-junit $log_dir/$1.junit.xml --test-output-truncation head"; }

# Adds a suite's counts to the totals. A suite that did not report counts as one failure, and what
# ended it is shown: its wrapper's or CTest's own last lines. So is a suite that exited with an
# error though no test failed.
count_ctest() {
  local name=$1 log=$2 rc=$3
  local line total bad skipped
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" 2>/dev/null | tail -1)
  if [ -z "$line" ]; then
    echo "== $name: no test summary (exit status $rc)"
    show_end "$log"
    failed=$((failed + 1)); status=1; return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  # CTest counts a skipped test as passed; here it counts as neither.
  skipped=$(grep -c '\*\*\*Skipped' "$log")
  total=$((total - skipped))
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$rc" -ne 0 ] || [ "$bad" -ne 0 ]; then status=1; fi
  echo "== $name: $((total - bad)) passed, $bad failed"
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    echo "== $name: exit status $rc though no test failed"
    show_end "$log"
  fi
}

build_preset() {
  local preset=$1
  echo "== building $preset ($((SECONDS - started)) s)"
  if ! { cmake --preset "$preset" >"$log_dir/$preset-configure.log" 2>&1 &&
         cmake --build --preset "$preset" -j "$jobs" >"$log_dir/$preset-build.log" 2>&1; }; then
    # Without the build's progress lines, which say nothing of what failed.
    cat "$log_dir/$preset-configure.log" "$log_dir/$preset-build.log" 2>/dev/null | grep -v '^\[' | tail -60
    echo "== $preset: build failed"
    failed=$((failed + 1)); status=1
    return 1
  fi
}

run_ctest() {
  local preset=$1; shift
  ctest --preset "$preset" --timeout 300 $(report_args "$preset") "$@" >"$log_dir/$preset-test.log" 2>&1
  local rc=$?
  grep -E '\*\*\*(Failed|Timeout|Exception)|Not Run|\(Failed\)|\(Timeout\)' "$log_dir/$preset-test.log" | head -40
  count_ctest "$preset" "$log_dir/$preset-test.log" "$rc"
}

# A step that is not a suite (a Wine prefix's making, a fuzz run): when it failed, it counts as one
# failure and the end of its log is shown under `what` it was. Returns its exit status.
check_step() {
  local what=$1 log=$2 rc=$3
  [ "$rc" -eq 0 ] && return 0
  echo "== $what failed (exit status $rc)"
  show_end "$log" "${4:-40}"
  failed=$((failed + 1)); status=1
  return "$rc"
}
