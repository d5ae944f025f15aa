#!/usr/bin/env bash
# Installs what is missing, builds, and starts the stand-in device service on 127.0.0.1:3100 and
# the program against it. Without a display the program runs on Xvfb; without a Secret Service
# it gets a private session bus with an unlocked, throw-away keyring. Ends when the program ends
# (the tray's "Выйти"), or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lindevar_install_packages
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lindevar-dev-service lindevar

service=build/default/tests/support/device_service/lindevar-dev-service
program=build/default/src/app/lindevar

"$service" --port 3100 &
service_pid=$!
xvfb_pid=
cleanup() {
  kill "$service_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number" WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
  echo "No display: Lindevar runs on Xvfb at $DISPLAY (look with e.g. x11vnc -display $DISPLAY)."
fi

export LINDEVAR_DEVICE_API_URL=http://127.0.0.1:3100
secret_service_running() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
if secret_service_running; then
  "$program"
else
  # A keyring of its own that lives as long as the program: sessions are not kept between runs.
  tests/support/with_secret_service.sh "$program"
fi
