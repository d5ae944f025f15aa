#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing, so
# running it again costs nothing. Sourced by run.sh and test.sh.
lindevar_install_packages() {
  local wanted=(
    g++ cmake ninja-build ccache pkg-config python3
    libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev googletest
    g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 icoutils
    clang-16 libclang-rt-16-dev
    libsecret-1-dev gnome-keyring dbus dbus-bin dbus-daemon libsecret-tools
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev librsvg2-bin
    xvfb xauth fonts-dejavu-core
    # The page's browser tests drive this browser (web/browser).
    chromium
  )
  # The page's build needs Node.js 20.19 or later with npm; machines of this kind carry one.
  # Debian's own is older, so it is only a last resort (the build then says what is missing).
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    wanted+=(nodejs npm)
  fi
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo="" log
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    log=$(mktemp)
    # Quiet unless it fails; then apt's own last words say why.
    if ! { $sudo apt-get update -qq &&
           DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
        >"$log" 2>&1; then
      echo "apt-get could not install the packages; its last lines:"
      tail -n 30 "$log" | sed 's/^/  /'
      rm -f "$log"
      return 1
    fi
    rm -f "$log"
  fi
}
