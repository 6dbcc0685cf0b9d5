#!/usr/bin/env bash
# Runs scripts/demo unattended with the simulated device opened at once, and looks for the
# simulator's moving colour pattern in the device window: the page alone (the main window's
# pale gradient and a few buttons) has a few hundred colours at most, the pattern thousands.
set -euo pipefail
build="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DEMO_SKIP_BUILD=1 DEMO_OPEN=1 DEMO_SECONDS="${DEMO_SECONDS:-25}" DEMO_BUILD_DIR="$build" \
  DEMO_WORK="$work/demo" DEMO_SCREENSHOT="$work/shot.png" env -u DISPLAY "$(dirname "$0")/../../scripts/demo"
grep -q "🛑 应用即将退出" "$work/demo/corvina.log"
grep -q "type:cloudphone-open" "$work/demo/corvina.log"
# The device window opens centred: the middle of the screen is inside it.
colours=$(convert "$work/shot.png" -gravity center -crop 400x600+0+0 +repage -format %k info:)
echo "demo_test: $colours colours in the device window's middle"
[ "$colours" -gt 2000 ]
