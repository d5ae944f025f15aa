#!/usr/bin/env bash
# Installs what is missing, builds, and starts the stand-in device service on 127.0.0.1 and the
# program against it. Without a display the program runs on a private Xvfb; without a running
# Secret Service it gets a private session bus with an unlocked, throw-away keyring
# (scripts/private_keyring.sh). Ends when the program ends (the tray's "Выйти"), or on Ctrl-C;
# either way it ends what it started, and only that, and waits for it.
#
#   scripts/run.sh [--port N]
#
# --port: the service's port, 3100 unless given; 0 lets the service pick a free one.
set -euo pipefail

usage() { echo "usage: scripts/run.sh [--port N]  (N: 0-65535, 3100 unless given; 0 picks a free port)"; }
port=3100
while (($#)); do
  case $1 in
    --port)
      if (($# < 2)) || ! [[ $2 =~ ^[0-9]{1,5}$ ]] || ((10#$2 > 65535)); then
        echo "run.sh: --port needs a number from 0 to 65535" >&2
        usage >&2
        exit 2
      fi
      port=$((10#$2))
      shift 2
      ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/lib.sh
lindevar_install_packages
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lindevar-dev-service lindevar

service=build/default/tests/support/device_service/lindevar-dev-service
program=build/default/src/app/lindevar

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-run.XXXXXX")
service_pid=
lindevar_xvfb_pid=
lindevar_child_pid=
# The program first, then what it used.
cleanup() {
  trap '' HUP INT TERM
  lindevar_stop_child "$lindevar_child_pid"
  lindevar_stop_child "$lindevar_xvfb_pid"
  lindevar_stop_child "$service_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Each child in a session of its own: Ctrl-C reaches only this script, which ends the program first
# and then what it used. Otherwise the signal would end the page's web process and the display under
# the running program, which would report a crash.
setsid "$service" --port "$port" >"$tmp/service.out" &
service_pid=$!
# It says where it listens once it does.
url=
for ((tries = 0; tries < 400; tries++)); do
  url=$(sed -n 's/^listening //p' "$tmp/service.out")
  [ -n "$url" ] && break
  if ! lindevar_child_runs "$service_pid"; then
    echo "run.sh: the stand-in device service did not start (port $port; another can be chosen with --port)" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "run.sh: the stand-in device service did not say where it listens within 20 s" >&2
  exit 1
fi
echo "The stand-in device service listens on $url."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  lindevar_start_xvfb run.sh "$tmp" || exit 1
  echo "No display: Lindevar runs on Xvfb at $DISPLAY (look with e.g. x11vnc -display $DISPLAY)."
fi

export LINDEVAR_DEVICE_API_URL="$url"
secret_service_running() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
    timeout -k 1 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
if secret_service_running; then
  echo "Lindevar keeps its session in the running Secret Service. Ctrl-C or the tray's \"Выйти\" ends it."
  lindevar_run_child setsid "$program"
else
  echo "No Secret Service: Lindevar keeps its session in a throw-away keyring on a private session bus."
  echo "The session is gone when Lindevar ends, and a desktop's panel may not show its tray: Ctrl-C ends it."
  lindevar_run_child setsid scripts/private_keyring.sh "$program"
fi
