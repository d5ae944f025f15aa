#!/bin/sh
# Runs CMD in a Wine prefix made for this run alone, then stops the prefix's wineserver and removes
# it. A prefix keeps what earlier programs left (Wine 8's file dialog, for one, crashes in a prefix
# where a file dialog was used before), so a test that shows windows or dialogs must start from a
# fresh one to pass the second time as the first. Run it inside with_display.sh, so the prefix's
# wineserver and desktop start on that display.
#
#   tests/support/with_wine_prefix.sh CMD [ARG...]
#
# Exits with CMD's exit code, or 125 when the prefix could not be made. Its own steps are bounded:
# making the prefix may take 65 s, stopping its wineserver 30 s.
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
for tool in wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_wine_prefix: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 125
  fi
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-wineprefix.XXXXXX") || exit 125
cleanup() {
  WINEPREFIX="$prefix" timeout -k 5 10 wineserver -k >/dev/null 2>&1
  WINEPREFIX="$prefix" timeout -k 5 10 wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# LINDEVAR_OWN_WINE_PREFIX: what a test may clear and stop, knowing it is no one else's.
export WINEPREFIX="$prefix" LINDEVAR_OWN_WINE_PREFIX="$prefix" WINEDEBUG=-all
# A program that crashes must fail at once. Wine would start winedbg, whose crash window waits for
# a click that never comes; with winedbg disabled the crashed process just ends.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"

# Made here rather than by CMD's first wine start, so that its time does not count against CMD's
# own waits; no Mono or Gecko installers are offered.
if ! WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=" timeout -k 5 60 wineboot -i >"$prefix/wineboot.log" 2>&1; then
  echo "with_wine_prefix: wineboot could not make the prefix (within 60 s)" >&2
  cat "$prefix/wineboot.log" >&2
  exit 125
fi

"$@"
