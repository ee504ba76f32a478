#!/usr/bin/env bash
# Sets up the machine, builds, and runs Zarvo Backup. Without a display it runs under a
# virtual one (Xvfb) inside a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=build bash scripts/build.sh -DZARVO_TEST_AUTOMATION=OFF
app="$PWD/build/zarvo-backup"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "no display: running under Xvfb" >&2
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$app" "$@"
