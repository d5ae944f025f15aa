#!/bin/sh
# Runs CMD on a private X display (Xvfb) inside with_secret_service.sh, so the program finds a
# display, a session bus for its tray and a throw-away keyring, and nothing of the caller's.
#
#   tests/support/with_display.sh CMD [ARG...]
#
# Exits with CMD's exit code, or 125 when the display could not be set up (within 20 s).
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-display.XXXXXX") || exit 125
lindevar_xvfb_pid=
lindevar_child_pid=
cleanup() {
  trap '' HUP INT TERM
  lindevar_stop_child "$lindevar_child_pid"
  lindevar_stop_child "$lindevar_xvfb_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

lindevar_start_xvfb with_display "$tmp" || exit 125
export LINDEVAR_PRIVATE_DISPLAY=1

lindevar_run_child "$here/with_secret_service.sh" "$@"
