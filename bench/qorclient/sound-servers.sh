#!/usr/bin/env bash
# The player against the sound servers a Debian 12 desktop runs, each started here with default
# settings in a runtime folder of its own with a null sink: PulseAudio 16, and PipeWire with
# pipewire-pulse and wireplumber (as GNOME runs it). realplay-bench plays the device simulator's
# 440 Hz tone into each (Opus over KCP, no loss) while parec records the sink's monitor; the
# recording, not the player's counters, tells the frames dropped or repeated (the tone's phase read
# every 10 ms steps), the silences of 1 ms and more and the sample steps larger than the tone's own.
# Server underflows are the player's stream's underflow notices; send->output comes from the bench.
# Then, in the same server and recorded and read the same way, a plain client plays the reference:
# paplay --latency-msec=80 of a 440 Hz tone as long as the player's analysed sound. What the
# reference shows is the server's own (or the machine's), what only the player shows is the player's.
#
#   bench/qorclient/sound-servers.sh [build dir, default build/default] [seconds, default 60]
#   SOUND_SERVERS="pulseaudio pipewire"  SOUND_LOADS="idle stress"  (stress: stress-ng --cpu 8 beside)
#   SOUND_RUNS=n runs the whole set n times (default 1), each line numbered by its run
#   SOUND_REFERENCE=0 leaves the reference out
#   SOUND_KEEP=1 keeps the recordings and logs (the folder is printed)
#   SOUND_EVENTS=1 lists under each line the times of the frames dropped or repeated and of the
#   silences it counted, in seconds from the tone's first sound in the recording
#   SOUND_RECORD_MS=n records the monitor with n ms of latency (default 100)
#   SOUND_PLAYER=demo plays the installed application instead (scripts/demo with the device's window
#   open, DEMO_SKIP_BUILD: build the corvina and device-sim targets first); no latency figures then
# Every line gives the 1-minute load average (/proc/loadavg) before and after its take; the
# figures are per minute of the recording from 3 s after the tone's start to 1 s before its end
# ("minutes" says how long that was).
# The idle runs on both servers, ten of each, the demo and the reference:
#   SOUND_PLAYER=demo SOUND_LOADS=idle SOUND_RUNS=10 bench/qorclient/sound-servers.sh build/default 40
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build/default}" && pwd)
seconds=${2:-60}
bench="$build/bench/qorclient/realplay-bench"
[ -x "$bench" ] || [ "${SOUND_PLAYER:-bench}" = demo ] || { echo "sound-servers: no $bench (build the realplay-bench target)" >&2; exit 1; }
for tool in pulseaudio pipewire pipewire-pulse wireplumber parec pactl dbus-daemon stress-ng; do
  command -v "$tool" >/dev/null || { echo "sound-servers: $tool is missing (scripts/install-deps qorclient)" >&2; exit 1; }
done
top=$(mktemp -d "${TMPDIR:-/tmp}/sound-servers.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${SOUND_KEEP:-0}" = 1 ] && echo "sound-servers: kept $top" || rm -rf "$top"
}
trap cleanup EXIT

# Starts one server in $1 (its runtime folder) with the null sink "qornull" as the default output;
# leaves PULSE_SERVER exported.
start_server() {
  local kind=$1 dir=$2
  mkdir -p "$dir/pulse" "$dir/config" "$dir/state"
  export HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse" PULSE_STATE_PATH="$dir/pulse" \
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" PIPEWIRE_RUNTIME_DIR="$dir"
  export PULSE_SERVER="unix:$dir/pulse/native"
  case $kind in
    pulseaudio)
      # As root PulseAudio would take the system's folders: -n and a socket of our own keep it here.
      pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false --log-level=info \
        -L "module-native-protocol-unix socket=$dir/pulse/native auth-anonymous=1" \
        -L "module-null-sink sink_name=qornull rate=48000 channels=2" >"$dir/server.log" 2>&1 &
      pids+=($!)
      ;;
    pipewire)
      # A session bus of their own, as a desktop session gives them.
      dbus-daemon --session --nofork --address="unix:path=$dir/bus" >"$dir/bus.log" 2>&1 &
      pids+=($!)
      export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
      for _ in $(seq 1 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
      pipewire >"$dir/server.log" 2>&1 &
      pids+=($!)
      for _ in $(seq 1 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.1; done
      wireplumber >"$dir/wireplumber.log" 2>&1 &
      pids+=($!)
      pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
      pids+=($!)
      ;;
  esac
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if [ "$kind" = pipewire ]; then
    pactl load-module module-null-sink sink_name=qornull rate=48000 channels=2 >/dev/null
  fi
  for _ in $(seq 1 50); do pactl list short sinks 2>/dev/null | grep -q qornull && break; sleep 0.1; done
  pactl set-default-sink qornull
}

# Frames dropped or repeated, silences and steps in the recording $1 (48 kHz s16le stereo), from
# $2 seconds in to $3 seconds before its end, per minute, and the minutes read; the times of the
# frames dropped or repeated and of the silences, seconds from the tone's first sound, go into the
# file $4.
analyse() {
  /usr/bin/python3 - "$@" <<'PY'
import math, struct, sys
path, skip, tail, events = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
raw = open(path, "rb").read()
left = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])[0::2]
rate, freq, win = 48000, 440.0, 480
# Where the tone starts: the first 10 ms whose level is well above silence.
start = next((i for i in range(0, len(left) - win, win) if max(abs(x) for x in left[i:i + win]) > 1000), None)
if start is None:
    open(events, "w").close()
    print("no tone recorded"); sys.exit(0)
begin, end = start + int(skip * rate), len(left) - int(tail * rate)
amp = max(abs(x) for x in left[begin:min(end, begin + rate)])
tone_step = amp * 2 * math.sin(math.pi * freq / rate) * 1.05 + 2
w = 2 * math.pi * freq / rate
phases, at = [], []
for i in range(begin, end - win, win):
    at.append(i)
    c = s = 0.0
    for n in range(win):
        x = left[i + n]
        c += x * math.cos(w * (i + n)); s += x * math.sin(w * (i + n))
    level = math.hypot(c, s) * 2 / win
    phases.append(math.atan2(s, c) if level > amp / 4 else None)
# A drop or a repeat shifts the phase by 10 ms of the tone (0.4 of a turn); a window across the cut
# reads in between, so consecutive changed windows are one step.
steps, moving = 0, False
ref = None
times = []
for p, i in zip(phases, at):
    if p is None:
        moving = False; ref = None; continue
    if ref is None:
        ref = p; continue
    d = abs((p - ref + math.pi) % (2 * math.pi) - math.pi)
    if d > 0.35:
        if not moving:
            steps += 1
            times.append((i, "frame dropped or repeated"))
        moving = True
    else:
        moving = False
    ref = p
silences, run = 0, 0
big = 0
for i in range(begin, end):
    x = left[i]
    if abs(x) <= 8:
        run += 1
    else:
        if run >= rate // 1000:
            silences += 1
            times.append((i - run, "silence of %.1f ms" % (run * 1000 / rate)))
        run = 0
    if i > begin and abs(x - left[i - 1]) > tone_step:
        big += 1
minutes = (end - begin) / rate / 60
with open(events, "w") as f:
    for i, what in sorted(times):
        f.write("%.3f s %s\n" % ((i - start) / rate, what))
print("%.1f %.1f %.1f %.2f" % (steps / minutes, silences / minutes, big / minutes, minutes))
PY
}

loadavg() { cut -d' ' -f1 /proc/loadavg; }

# The reference's tone: $2 seconds of 440 Hz, 48 kHz s16le stereo, into the WAV file $1.
reference_tone() {
  /usr/bin/python3 - "$@" <<'PY'
import math, struct, sys, wave
path, seconds = sys.argv[1], float(sys.argv[2])
rate = 48000
with wave.open(path, "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    samples = (int(round(10000 * math.sin(2 * math.pi * 440 * n / rate))) for n in range(int(seconds * rate)))
    w.writeframes(b"".join(struct.pack("<hh", x, x) for x in samples))
PY
}

# Records the monitor of the null sink into $1 while the command after it runs; prints the load
# before and after ("before/after").
record() {
  local file=$1 parec_pid before after
  shift
  # The recorder must not set the server's period: at 10 ms PipeWire ran the whole graph at a
  # 256-sample quantum, which missed its deadlines here dozens of times a minute (5 ms silences
  # the player had no part in), and PulseAudio's null sink ran at 10 ms, no desktop's setting.
  parec --raw --format=s16le --rate=48000 --channels=2 --latency-msec="${SOUND_RECORD_MS:-100}" --device=qornull.monitor >"$file" &
  parec_pid=$!
  sleep 0.5
  before=$(loadavg)
  "$@" || true
  after=$(loadavg)
  kill "$parec_pid" 2>/dev/null || true
  wait "$parec_pid" 2>/dev/null || true
  echo "$before/$after"
}

# One line of figures: run, server, load, client, load before/after, the recording's analysis
# ("steps silences big minutes"), underflows a minute, p50, p99, the player's counters.
format='%-3s %-10s %-6s %-6s %-9s | %12s %12s %14s %7s | %14s | %6s %6s | %s\n'
figures() {
  local steps silences big minutes
  read -r steps silences big minutes <<<"$6"
  # shellcheck disable=SC2059
  printf "$format" "$1" "$2" "$3" "$4" "$5" "$steps" "$silences" "$big" "$minutes" "$7" "$8" "$9" "${10}"
}
events() {
  if [ "${SOUND_EVENTS:-0}" = 1 ] && [ -s "$1" ]; then sed 's/^/      /' "$1"; fi
}

seconds_played() { awk -v m="$1" 'BEGIN { printf "%d", m * 60 + 0.5 }'; }

# shellcheck disable=SC2059
printf "$format" run server load client "load 1m" "drop/rep/min" "silences/min" "steps>tone/min" minutes "underflows/min" \
  "p50 ms" "p99 ms" "player (its own counters, per minute)"
for run in $(seq 1 "${SOUND_RUNS:-1}"); do
  for load in ${SOUND_LOADS:-idle stress}; do
    for kind in ${SOUND_SERVERS:-pulseaudio pipewire}; do
      dir="$top/$run-$kind-$load"
      mkdir -p "$dir"
      (
        pids=()
        trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
        start_server "$kind" "$dir"
        if [ "$load" = stress ]; then
          stress-ng --cpu 8 --quiet >/dev/null 2>&1 &
          pids+=($!)
          sleep 2
        fi
        play_player() {
          if [ "${SOUND_PLAYER:-bench}" = demo ]; then
            # The window opens a few seconds in; the analysis skips the first three of the tone.
            (cd "$dir" && QT_LOGGING_RULES="qt.multimedia.pulseaudio.output.debug=true" DEMO_SKIP_BUILD=1 DEMO_OPEN=1 \
              DEMO_SECONDS=$((seconds + 12)) DEMO_BUILD_DIR="$build" DEMO_WORK="$dir/demo" "$root/scripts/demo") \
              >"$dir/bench.out" 2>&1
            cp "$dir/demo/corvina.log" "$dir/bench.err" 2>/dev/null || true
          else
            # The bench's audio case plays twice its seconds after a warm-up of two.
            QT_LOGGING_RULES="qt.multimedia.pulseaudio.output.debug=true" BENCH_ONLY=audio BENCH_AUDIO_LOSS=0 \
              "$bench" $(( (seconds + 1) / 2 )) >"$dir/bench.out" 2>"$dir/bench.err"
          fi
        }
        loads=$(record "$dir/monitor.raw" play_player)
        analysis=$(analyse "$dir/monitor.raw" 3 1 "$dir/events.txt" || echo "- - - -")
        [ "${analysis#no tone}" = "$analysis" ] || analysis="- - - -"
        read -r _ _ _ minutes <<<"$analysis"
        underflows=$(grep -ci "underflow" "$dir/bench.err" || true)
        line=$(grep -m1 "send->output" "$dir/bench.out" || true)
        p50=$(sed -n 's/.*p50 *\([0-9.]*\).*/\1/p' <<<"$line")
        p99=$(sed -n 's/.*p99 *\([0-9.]*\).*/\1/p' <<<"$line")
        per_min=$(awk -v n="$underflows" -v m="$minutes" 'BEGIN { if (m > 0) printf "%.1f", n / (m + 5.0 / 60); else print "-" }')
        player=$(sed -n 's/.*| silence refills \([0-9.]*\)\/min | discarded \([0-9.]*\), trimmed \([0-9.]*\), stretched \([0-9.]*\), concealed \([0-9.]*\).*/silence \1, discarded \2, trimmed \3, repeated \4, concealed \5/p' <<<"$line")
        figures "$run" "$kind" "$load" "${SOUND_PLAYER:-bench}" "$loads" "$analysis" "$per_min" "${p50:--}" "${p99:--}" \
          "${player:-$([ "${SOUND_PLAYER:-bench}" = demo ] && echo - || echo "no figures: see $dir")}"
        events "$dir/events.txt"
        if [ "${SOUND_REFERENCE:-1}" != 0 ]; then
          # As long as the player's analysed sound, and the 3 s the analysis skips and the 1 s it
          # leaves at the end.
          played=$(seconds_played "${minutes/-/0}")
          [ "$played" -gt 0 ] || played=$seconds
          reference_tone "$dir/tone.wav" $((played + 4))
          loads=$(record "$dir/reference.raw" paplay --latency-msec=80 --device=qornull "$dir/tone.wav")
          analysis=$(analyse "$dir/reference.raw" 3 1 "$dir/reference-events.txt" || echo "- - - -")
          [ "${analysis#no tone}" = "$analysis" ] || analysis="- - - -"
          figures "$run" "$kind" "$load" paplay "$loads" "$analysis" - - - "(reference: paplay --latency-msec=80)"
          events "$dir/reference-events.txt"
        fi
      )
    done
  done
done
