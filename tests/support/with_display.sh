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
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "with_display: Xvfb is missing (scripts/deps.sh installs it)" >&2
  exit 125
fi

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-display.XXXXXX") || exit 125
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb picks a free display number and writes it to the pipe once it is ready; one that hangs
# instead never does.
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
number=$(timeout -k 5 20 head -n 1 "$tmp/display") || number=
if [ -z "$number" ]; then
  echo "with_display: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 125
fi
export DISPLAY=":$number" LINDEVAR_PRIVATE_DISPLAY=1
# Under Xvfb there is no GPU: software rendering avoids WebKit's DMA-BUF and GL paths.
export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1

"$here/with_secret_service.sh" "$@"
