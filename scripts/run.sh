#!/usr/bin/env bash
# Sets up the machine, builds the program alone (no tests, no benchmarks) into BUILD_DIR
# (default: build-run), and runs it. Arguments go to the program ("--minimized").
#
# Without a display it runs under a virtual X display (Xvfb) in a private session bus with a
# keyring of its own, unlocked before the program starts, so that storing a password never
# waits on a prompt nobody can see. That keyring ends with the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir="${BUILD_DIR:-build-run}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVO_BUILD_TESTS=OFF \
  -DZARVO_BUILD_BENCH=OFF -DZARVO_TEST_AUTOMATION=OFF >/dev/null
cmake --build "$build_dir" --target zarvo-backup -j "$(nproc)"
app="$PWD/$build_dir/zarvo-backup"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

# Runs inside the virtual display and the private bus: says how to reach the window, then
# becomes the program (same PID).
inside='
cat >&2 <<EOF
no display: Zarvo Backup runs on the virtual display $DISPLAY (Xvfb, 1280x800)
  screenshot:  XAUTHORITY=$XAUTHORITY import -display $DISPLAY -window root zarvo.png
  stop:        Ctrl-C here, or kill $$
  the keyring of this run is temporary: passwords stored now are gone when it ends
EOF
exec "$@"'
exec xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- "$PWD/tests/support/with-keyring.sh" bash -c "$inside" zarvo-backup \
  "$app" "$@"
