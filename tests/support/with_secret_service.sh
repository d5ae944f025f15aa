#!/bin/sh
# Runs CMD against a private Secret Service (scripts/private_keyring.sh: its own session bus and a
# throw-away keyring, unlocked from the start), under the tests' rules: a throw-away home and
# folders too, and no display but a private one (with_display.sh), so tests never see or change
# the developer's own secrets or desktop and never wait for a password prompt. Works as root,
# without a display and without a terminal.
#
#   tests/support/with_secret_service.sh CMD [ARG...]
#
# Exits with CMD's exit code, or 125 when the private service could not be set up (within 20 s).
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd) || exit 125
. "$scripts/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-secrets.XXXXXX") || exit 125
lindevar_child_pid=
cleanup() {
  trap '' HUP INT TERM
  lindevar_stop_child "$lindevar_child_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 700 "$tmp/home" "$tmp/runtime" "$tmp/data" "$tmp/config" "$tmp/cache"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
# Nothing may reach the caller's desktop outside a private display.
if [ -z "${LINDEVAR_PRIVATE_DISPLAY:-}" ]; then unset DISPLAY WAYLAND_DISPLAY; fi
# The tests that need a keyring run only where it is a throw-away one like this.
export LINDEVAR_SECRET_SERVICE_TESTS=1

lindevar_run_child "$scripts/private_keyring.sh" "$@"
