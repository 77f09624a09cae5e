#!/usr/bin/env bash
# Draws docs/window.png anew: the window on the sample, on a display of its own with a window manager.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target window_picture
tests/app/with_x11.sh build/tests/app/window_picture docs/window.png
echo "window_picture: docs/window.png"
