#!/usr/bin/env bash
# Builds the screenshot program and saves pictures of both tabs, the window on the screen and a
# file dialog to build/screenshots/1x and build/screenshots/2x (QT_SCALE_FACTOR=2), under a
# virtual 1280x1024 X display with the xcb platform (CJK fonts from fonts-noto-cjk). The
# machine's locale is C.UTF-8 on purpose: the window is Chinese whatever it is.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j3 --target velmora_screenshot
for scale in 1 2; do
  out="$BUILD/screenshots/${scale}x"
  mkdir -p "$out"
  LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_SCALE_FACTOR=$scale QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$BUILD/tests/gui/velmora_screenshot" "$out"
done
