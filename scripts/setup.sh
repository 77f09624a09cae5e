#!/usr/bin/env bash
# Installs what Purgewell builds and tests with, from Debian 12's packages. Does nothing when all are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  qt6-base-dev libsqlcipher-dev sqlcipher qtkeychain-qt6-dev
  libgtest-dev fonts-dejavu-core
  # The gates: Clang's sanitizer and libFuzzer run-times, and the static analysis.
  libclang-rt-14-dev clang-tidy
  # The task bar state is set and checked through X11, on a display and window manager of the test's own.
  libxcb1-dev xvfb openbox
  # The package: built with dpkg's tools, checked with Debian's and the desktop's.
  dpkg-dev lintian desktop-file-utils appstream man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
