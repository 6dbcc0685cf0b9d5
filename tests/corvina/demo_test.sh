#!/usr/bin/env bash
# Runs scripts/demo unattended with the simulated device opened at once, and looks for the
# simulator's moving colour pattern in the device window: the page alone (the main window's
# pale gradient and a few buttons) has a few hundred colours at most, the pattern thousands.
# The main page's device card, left of the device window, shows the simulator's preview: the
# pattern's picture (tens of thousands of colours) where the page alone has a few.
# And listens to the demo's own sound server (its null sink "demo", recorded from its monitor):
# the simulator's 440 Hz tone must be heard for at least a second.
set -euo pipefail
build="$1"
work=$(mktemp -d)
recorder=""
cleanup() {
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# No sound server of the session: the demo starts its own, whose socket the recorder waits for.
pulse="$work/demo/pulse/native"
(
  for _ in $(seq 1 600); do
    if [ -S "$pulse" ] && PULSE_SERVER="unix:$pulse" pactl list short sinks 2>/dev/null | grep -q '^[0-9]*[[:space:]]demo[[:space:]]'; then
      exec env PULSE_SERVER="unix:$pulse" parec --device=demo.monitor --raw --format=s16le --rate=48000 --channels=2 \
        >"$work/sink.raw"
    fi
    sleep 0.1
  done
) &
recorder=$!
# Started in the work folder with the screen's file named relative to it, as a person would.
demo="$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo"
(cd "$work" && PULSE_SERVER="unix:$work/no-sound-server" DEMO_SKIP_BUILD=1 DEMO_OPEN=1 DEMO_SECONDS="${DEMO_SECONDS:-25}" \
  DEMO_BUILD_DIR="$build" DEMO_WORK="$work/demo" DEMO_SCREENSHOT=shot.png env -u DISPLAY "$demo")
kill "$recorder" 2>/dev/null || true
wait "$recorder" 2>/dev/null || true
recorder=""
grep -q "🛑 应用即将退出" "$work/demo/corvina.log"
[ -s "$work/shot.png" ] || { echo "demo_test: no screen's picture in the folder the demo was started in"; exit 1; }
grep -q "type:cloudphone-open" "$work/demo/corvina.log"
# The device window opens centred: the middle of the screen is inside it.
colours=$(convert "$work/shot.png" -gravity center -crop 400x600+0+0 +repage -format %k info:)
echo "demo_test: $colours colours in the device window's middle"
[ "$colours" -gt 2000 ]
grep -q "type:batch-request-preview" "$work/demo/corvina.log"
card=$(convert "$work/shot.png" -crop 600x600+0+200 +repage -format %k info:)
echo "demo_test: $card colours on the main page left of the device window (the device card)"
[ "$card" -gt 2000 ]
# 100 ms windows of the left channel whose level is mostly at 440 Hz (Goertzel).
tone=$(/usr/bin/python3 - "$work/sink.raw" <<'PY'
import math, struct, sys
data = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else b""
window = 4800
k = 2 * math.cos(2 * math.pi * 440 / 48000)
tones = 0
for start in range(0, len(data) // 4 - window + 1, window):
    left = struct.unpack_from("<%dh" % (2 * window), data, start * 4)[0::2]
    s1 = s2 = energy = 0.0
    for x in left:
        energy += x * x
        s1, s2 = x + k * s1 - s2, s1
    mean_square = energy / window
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    if math.sqrt(mean_square) > 1000 and power * 2 / (window * window) > 0.5 * mean_square:
        tones += 1
print(tones)
PY
)
echo "demo_test: $tone windows of 100 ms with the simulator's 440 Hz tone in the demo's sink"
[ "$tone" -ge 10 ]
