#!/usr/bin/env bash
# Installs what is missing, builds, and starts the stand-in device service on 127.0.0.1:3100.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lindevar_install_packages
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lindevar-dev-service
exec build/default/tests/support/device_service/lindevar-dev-service --port 3100
