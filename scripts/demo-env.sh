# Sourced by the demo scripts: a display and a sound server of the demo's own when the session has
# none. Each function appends the process it starts to the caller's array `pids`.
#   demo_display <work folder>   Xvfb on the first free display from :90, exported as DISPLAY
#   demo_sound <work folder>     a private PulseAudio with a null sink, exported as PULSE_SERVER

demo_display() {
  local work=$1 display="" n
  [ -n "${DISPLAY:-}" ] && return 0
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "demo: no free X display number" >&2; return 1; }
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
}

demo_sound() {
  local work=$1
  pactl info >/dev/null 2>&1 && return 0
  mkdir -p "$work/pulse"
  export PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse"
  HOME="$work/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=demo rate=48000 channels=2" >"$work/pulse.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$work/pulse/native"
}
