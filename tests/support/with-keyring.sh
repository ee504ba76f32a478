#!/usr/bin/env bash
# Runs COMMAND with a fresh, unlocked gnome-keyring on the current (private) session bus, and
# with a home and XDG folders of its own, so that nothing the tests start writes into the real
# home (WebKit's and GTK's caches, the keyring's files, recent files).
# Use as: dbus-run-session -- with-keyring.sh COMMAND...
# The keyring must be unlocked before anything touches org.freedesktop.secrets, or D-Bus
# activation starts it locked and a store waits for a password dialog for ever.
set -euo pipefail
: "${DBUS_SESSION_BUS_ADDRESS:?run inside dbus-run-session}"
scratch="$(mktemp -d)"
# Services the bus started may still write into the scratch home while it goes: a folder they
# leave keeps nothing of the tests and must not turn a passed test into a failed one.
trap 'rm -rf "$scratch" 2>/dev/null || { sleep 1; rm -rf "$scratch" 2>/dev/null; } || true' EXIT
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_DATA_HOME="$HOME/.local/share" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
# The services the bus starts on demand (dconf, the accessibility bus) get these folders too.
dbus-update-activation-environment HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME \
  XDG_STATE_HOME XDG_RUNTIME_DIR
echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# Five seconds on a quiet machine, times the factor of every test deadline.
scale="${ZARVO_TEST_TIMEOUT_SCALE:-3}"
tries=$(awk -v s="$scale" 'BEGIN { print int(50 * s + 0.5) }')
if [ "$tries" -le 0 ]; then
  echo "ZARVO_TEST_TIMEOUT_SCALE must be a positive number, got '$scale'" >&2
  exit 2
fi
for _ in $(seq "$tries"); do
  if gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
      -m org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection/login; then
    break
  fi
  sleep 0.1
done
"$@"
