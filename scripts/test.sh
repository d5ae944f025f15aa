#!/usr/bin/env bash
# Builds every preset CI checks, runs every suite and ends with one line "N passed, N failed"
# that sums them all. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/test_steps.sh
lindevar_install_packages || { echo "could not install the build dependencies"; exit 1; }

jobs=$(nproc)
# Clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
started=$SECONDS
passed=0
failed=0
status=0
log_dir=$(mktemp -d)
# The native build's tests that drive the Windows build.
wine_e2e='^wine_(e2e_tests|page_end_to_end)$'
# The Wine tests without windows share this throw-away prefix; those with windows or dialogs make
# a fresh one for each run (tests/support/with_wine_prefix.sh). Every Wine test disables winedbg
# (tests/CMakeLists.txt), so a crash fails at once instead of waiting in the debugger.
export WINEDEBUG=-all
export WINEPREFIX="$log_dir/wineprefix"
# The logs of a failed run stay for a person to read; its Wine prefix does not.
trap 'timeout -k 5 15 wineserver -k >/dev/null 2>&1; if [ "$status" -eq 0 ]; then rm -rf "$log_dir"; else rm -rf "$WINEPREFIX"; fi' EXIT

if build_preset default; then
  run_ctest default -LE 'secret_service|gui'
  # The window shell and the program on a private X display, session bus and keyring. The Wine
  # end-to-end runs wait for the Windows build below.
  tests/support/with_display.sh ctest --preset default -L gui -E "$wine_e2e" -j 1 --timeout 120 \
    $(report_args gui) >"$log_dir/gui.log" 2>&1
  count_ctest "gui" "$log_dir/gui.log" $?
  grep -E '\*\*\*(Failed|Timeout|Exception)|\(Failed\)' "$log_dir/gui.log" | head -20
fi
if build_preset asan; then
  run_ctest asan -LE 'secret_service|driver|gui|browser|web'
  # The Secret Service store and the driver against a private, throw-away keyring on a private
  # session bus; one at a time, since they share the program's own keyring entries.
  tests/support/with_secret_service.sh ctest --preset asan -L 'secret_service|driver' -j 1 --timeout 120 \
    $(report_args asan-secret-service) >"$log_dir/secret-service.log" 2>&1
  count_ctest "asan secret service" "$log_dir/secret-service.log" $?
  # The asynchronous primitives once more, repeated, where a lost wake-up or a race would show.
  ctest --preset asan -L runtime --repeat until-fail:20 --timeout 300 $(report_args asan-runtime-x20) \
    >"$log_dir/asan-repeat.log" 2>&1
  count_ctest "asan runtime x20" "$log_dir/asan-repeat.log" $?
fi
if build_preset mingw; then
  # The shared prefix starts without the caller's display: its clipboard is then its own.
  env -u DISPLAY -u WAYLAND_DISPLAY timeout -k 5 60 wineboot -i >"$log_dir/wineboot.log" 2>&1
  check_step "making the shared Wine prefix (within 60 s)" "$log_dir/wineboot.log" $?
  run_ctest mingw
  # lindevar.exe under Wine against the stand-in service, and its page in Chromium: the driver
  # and the service are the default build's.
  if [ -x build/default/tests/windows/e2e/wine_e2e_tests ]; then
    ctest --preset default -R "$wine_e2e" -j 1 --timeout 300 $(report_args wine-e2e) >"$log_dir/wine-e2e.log" 2>&1
    count_ctest "wine e2e" "$log_dir/wine-e2e.log" $?
    grep -E '\*\*\*(Failed|Timeout|Exception)|\(Failed\)' "$log_dir/wine-e2e.log" | head -20
  fi
fi
if build_preset fuzz; then
  echo "== fuzzing the answer readers for 30 s"
  corpus="$log_dir/corpus"
  cp -r tests/fuzz/corpus "$corpus"
  # libFuzzer ends the run itself; the bound is for a target that hangs outside its limits.
  timeout -k 10 120 build/fuzz/tests/fuzz/records_fuzz -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
    "$corpus" >"$log_dir/fuzz.log" 2>&1
  if check_step "the fuzz run" "$log_dir/fuzz.log" $? 60; then passed=$((passed + 1)); echo "== fuzz: no crash"; fi
fi

for suite in default gui asan asan-secret-service asan-runtime-x20 mingw wine-e2e; do
  if [ -f "$log_dir/$suite.junit.xml" ]; then python3 scripts/failed_tests.py "$suite" "$log_dir/$suite.junit.xml"; fi
done
if [ "$status" -ne 0 ]; then echo "== the logs are kept in $log_dir"; fi
echo "== done in $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
exit $status
