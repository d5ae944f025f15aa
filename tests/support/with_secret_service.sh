#!/bin/sh
# Runs CMD against a private Secret Service: its own session bus and a throw-away keyring that is
# unlocked from the start, so tests never see or change the developer's own secrets and never
# wait for a password prompt. Works as root, without a display and without a terminal.
#
#   tests/support/with_secret_service.sh CMD [ARG...]
#
# Exits with CMD's exit code, or 125 when the private service could not be set up (each step of
# that within 20 s).
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_secret_service: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 125
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-secrets.XXXXXX") || exit 125
cleanup() {
  # The keyring daemon leaves when its bus does, perhaps a moment after we get here.
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp"; }
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 700 "$tmp/home" "$tmp/runtime" "$tmp/data" "$tmp/config" "$tmp/cache"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
# Nothing may reach the caller's own bus or keyring, nor, outside a private display
# (with_display.sh), the caller's desktop.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
if [ -z "${LINDEVAR_PRIVATE_DISPLAY:-}" ]; then unset DISPLAY WAYLAND_DISPLAY; fi
# The tests that need a keyring run only where it is a throw-away one like this.
export LINDEVAR_SECRET_SERVICE_TESTS=1

dbus-run-session -- sh -c '
  set -u
  bus() {
    timeout -k 5 10 dbus-send --session --print-reply=literal "$@" 2>/dev/null
  }
  secret_tool() {
    timeout -k 5 20 secret-tool "$@"
  }

  # The first unlock creates the "login" keyring with this password and makes it the default.
  # Older daemons print variables to export; newer ones print nothing.
  printf pw | timeout -k 5 20 gnome-keyring-daemon --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.env" || {
    echo "with_secret_service: gnome-keyring-daemon failed" >&2
    exit 125
  }
  while IFS= read -r line; do
    case $line in *=*) export "$line" ;; esac
  done <"$XDG_RUNTIME_DIR/keyring.env"

  # The daemon takes its bus name a moment after --unlock returns. Asking for the service before
  # then would have the bus start a second, locked daemon.
  tries=0
  giving_up=$(($(date +%s) + 20))
  until bus --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets | grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || [ "$(date +%s)" -ge "$giving_up" ]; then
      echo "with_secret_service: the keyring daemon never appeared on the bus" >&2
      exit 125
    fi
    sleep 0.05
  done

  secrets="--dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service"
  if [ "$(bus $secrets.ReadAlias string:default | tr -d " ")" = "/" ]; then
    bus $secrets.SetAlias string:default objpath:/org/freedesktop/secrets/collection/login >/dev/null
  fi
  # Prove that the default collection takes items without a prompt.
  if ! printf probe | secret_tool store --label=probe lindevar-probe 1 ||
     [ "$(secret_tool lookup lindevar-probe 1)" != probe ] ||
     ! secret_tool clear lindevar-probe 1; then
    echo "with_secret_service: the default collection does not take items" >&2
    exit 125
  fi

  exec "$@"
' with_secret_service "$@"
exit $?
