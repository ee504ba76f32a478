#!/usr/bin/env bash
# Runs COMMAND with a fresh, unlocked gnome-keyring on the current (private) session bus.
# Use as: dbus-run-session -- with-keyring.sh COMMAND...
# The keyring must be unlocked before anything touches org.freedesktop.secrets, or D-Bus
# activation starts it locked and a store waits for a password dialog for ever.
set -euo pipefail
: "${DBUS_SESSION_BUS_ADDRESS:?run inside dbus-run-session}"
XDG_DATA_HOME="$(mktemp -d)"
export XDG_DATA_HOME
export XDG_RUNTIME_DIR="$XDG_DATA_HOME/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
for _ in $(seq 50); do
  if gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
      -m org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection/login; then
    break
  fi
  sleep 0.1
done
trap 'rm -rf "$XDG_DATA_HOME"' EXIT
"$@"
