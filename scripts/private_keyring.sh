#!/bin/sh
# Runs CMD on a private session bus with a throw-away keyring (gnome-keyring-daemon's Secret
# Service) that is unlocked from the start: it never asks for a password and keeps nothing once
# CMD ends. Works as root, without a display and without a terminal.
#
#   scripts/private_keyring.sh CMD [ARG...]
#
# Nothing else of the caller's changes for CMD: it keeps its display, home and folders. The bus
# and the keyring keep their files in a folder of their own, and never reach the caller's bus or
# keyring. Both end once CMD does, or when this script gets SIGINT, SIGTERM or SIGHUP (CMD then
# gets SIGTERM); the script waits for each.
#
# Exits with CMD's exit code, or 125 when the keyring could not be set up (within 20 s).
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
. "$(dirname "$0")/lib.sh"
for tool in dbus-daemon dbus-send gnome-keyring-daemon secret-tool timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "private_keyring: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 125
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-keyring.XXXXXX") || exit 125
bus_pid=
keyring_pid=
lindevar_child_pid=
finish() {
  trap '' HUP INT TERM
  lindevar_stop_child "$lindevar_child_pid"
  lindevar_stop_child "$keyring_pid"
  lindevar_stop_child "$bus_pid"
  rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

given_up() {
  echo "private_keyring: $1" >&2
  [ -z "${2:-}" ] || cat "$2" >&2
  exit 125
}
deadline=$(($(date +%s) + 20))
# Runs a step of the set-up within what is left of its 20 s; 124 when nothing is left.
within() {
  remaining=$((deadline - $(date +%s)))
  [ "$remaining" -gt 0 ] || return 124
  timeout -k 1 "$remaining" "$@"
}

# The bus and the daemon see only these folders, the ones an activated service would get too.
mkdir -m 700 "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime" "$tmp/control" || exit 125
# Each starts as `(own_folders; exec ...) &`, so that its process is the one $! names.
own_folders() {
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" \
    XDG_RUNTIME_DIR="$tmp/runtime"
}

mkfifo "$tmp/bus" || exit 125
(own_folders; exec dbus-daemon --session --nofork --nopidfile --nosyslog --print-address=3) 3>"$tmp/bus" \
  >"$tmp/bus.log" 2>&1 &
bus_pid=$!
address=$(within head -n 1 "$tmp/bus") || address=
[ -n "$address" ] || given_up "the session bus did not start within 20 s; its log:" "$tmp/bus.log"
export DBUS_SESSION_BUS_ADDRESS="$address"
unset GNOME_KEYRING_CONTROL

bus() {
  within dbus-send --session --print-reply=literal "$@" 2>/dev/null
}

# The first unlock makes the "login" keyring with this password, and makes it the default.
printf throw-away >"$tmp/password"
(own_folders; exec gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$tmp/control") \
  <"$tmp/password" >"$tmp/keyring.log" 2>&1 &
keyring_pid=$!

# The daemon takes its name a moment after it starts. Asking for the service before then would
# have the bus start a second, locked daemon.
until bus --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets | grep -q true; do
  lindevar_child_runs "$keyring_pid" || given_up "gnome-keyring-daemon ended; its log:" "$tmp/keyring.log"
  [ "$(date +%s)" -lt "$deadline" ] || given_up "the keyring daemon did not appear on the bus within 20 s; its log:" \
    "$tmp/keyring.log"
  sleep 0.05
done

secrets="--dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service"
if [ "$(bus $secrets.ReadAlias string:default | tr -d ' ')" = "/" ]; then
  bus $secrets.SetAlias string:default objpath:/org/freedesktop/secrets/collection/login >/dev/null
fi
# Proof that the default collection takes items without a prompt.
if ! printf probe | within secret-tool store --label=probe lindevar-probe 1 ||
   [ "$(within secret-tool lookup lindevar-probe 1)" != probe ] ||
   ! within secret-tool clear lindevar-probe 1; then
  given_up "the keyring's default collection does not take items; the daemon's log:" "$tmp/keyring.log"
fi

lindevar_run_child "$@"
