#!/usr/bin/env bash
# Builds the screenshot program and saves pictures of both tabs to build/screenshots/,
# under a virtual X display with the xcb platform (CJK fonts from fonts-noto-cjk).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j3 --target velmora_screenshot
mkdir -p "$BUILD/screenshots"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" \
  "$BUILD/tests/gui/velmora_screenshot" "$BUILD/screenshots"
