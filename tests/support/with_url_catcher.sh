#!/bin/sh
# Runs CMD with a stand-in for xdg-open first on PATH, so the URLs that programs ask the desktop
# to open are written down instead of opened: Wine's ShellExecuteW on an http URL runs
# winebrowser, which runs xdg-open. Each URL becomes a line of the file $LINDEVAR_OPENED_URLS,
# made empty here for this run and removed after it. No real browser is started.
#
#   tests/support/with_url_catcher.sh CMD [ARG...]
#
# Exits with CMD's exit code, or 125 when the file could not be made.
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
opened=$(mktemp "${TMPDIR:-/tmp}/lindevar-opened-urls.XXXXXX") || exit 125
trap 'rm -f "$opened"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

export LINDEVAR_OPENED_URLS="$opened" PATH="$here/url_catcher:$PATH"
"$@"
