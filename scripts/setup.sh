#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need. Idempotent: does
# nothing when all are present; otherwise one `apt-get update`, then one install.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang clang-format libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libsecret-tools
  libayatana-appindicator3-dev nlohmann-json3-dev libspdlog-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev
  restic openssh-server openssh-client sshpass
  gnome-keyring dbus dbus-x11 xvfb xauth x11-utils xdotool imagemagick
  webkit2gtk-driver python3 python3-selenium python3-pil desktop-file-utils
  fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
