#!/usr/bin/env bash
# What a screen reader finds, end to end: the real program under Xvfb on a
# private session bus with the accessibility bus, driven over AT-SPI through a
# whole batch (atspi_batch.py). Skips (77) where AT-SPI cannot run.
#   tst_atspi.sh PATH/TO/quillmere PATH/TO/quillmere-bay
set -euo pipefail
APP=$1 BAY=$2
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdpyinfo dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x /usr/libexec/at-spi-bus-launcher ] || { echo "SKIP: at-spi2-core is not installed"; exit 77; }
# The system's Python has the distribution's bindings; another first on PATH may not.
PY=""
for py in /usr/bin/python3 python3; do
  if "$py" -c 'import pyatspi' 2>/dev/null; then PY=$py; break; fi
done
[ -n "$PY" ] || { echo "SKIP: python3-pyatspi is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-atspi.XXXXXX")
xvfb_pid=""
cleanup() {
  local rc=$?
  set +e
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# Another test's server may take the display this one picked between its
# check and its lock: Xvfb then exits, and a fresh start picks another.
start_xvfb() {
  : >"$work/display"
  Xvfb -displayfd 5 -screen 0 1440x900x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  local deadline=$((SECONDS + 60))
  until [ -s "$work/display" ]; do
    kill -0 "$xvfb_pid" 2>/dev/null || { xvfb_pid=""; return 1; }
    [ $SECONDS -lt $deadline ] || { kill "$xvfb_pid"; wait "$xvfb_pid"; xvfb_pid=""; return 1; }
    sleep 0.1
  done
  # The display must answer a client before the program is started on it:
  # a server that named a display it could not keep is not ours to use.
  until xdpyinfo -display ":$(head -n1 "$work/display")" >/dev/null 2>&1; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=""; return 1
    fi
    sleep 0.2
  done
}
for try in 1 2 3 4 5; do
  start_xvfb && break
  [ "$try" -lt 5 ] || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
done
export DISPLAY=":$(head -n1 "$work/display")"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$work/t"
rc=0
dbus-run-session -- "$PY" "$HERE/atspi_batch.py" "$APP" "$BAY" "$work/t" || rc=$?
if [ "$rc" -ne 0 ] && [ -f "$work/t/app.log" ]; then
  echo "--- the program's output:"; cat "$work/t/app.log"
fi
exit "$rc"
