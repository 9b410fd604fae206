#!/usr/bin/env bash
# Closing the window while background work waits on a disk-tool command that
# never answers: five seconds later neither the application nor anything it
# started is left in the process table.
#   tst_quit_leaves_nothing.sh PATH/TO/quillmere
set -euo pipefail
APP=$1
HERE=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-quit.XXXXXX")
app_pid="" xvfb_pid=""
cleanup() {
  local rc=$?
  set +e
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
  [ -s "$work/held" ] && xargs kill -9 <"$work/held" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/app.log" >&2 2>/dev/null; exit 1; }
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# A copy of the program beside a disk tool that never answers: the copy finds
# its tools next to itself, as an installed one does.
mkdir -p "$work/bin" "$work/libexec/quillmere" "$work/state" "$work/home"
cp "$APP" "$work/bin/quillmere"
cat >"$work/libexec/quillmere/diskutil" <<'TOOL'
#!/bin/sh
echo $$ >>"$QM_HELD"
exec sleep 100000
TOOL
chmod +x "$work/libexec/quillmere/diskutil"

Xvfb -displayfd 5 -screen 0 1440x900x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
DEADLINE=$((SECONDS + 120))
until [ -s "$work/display" ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
  [ $SECONDS -lt $DEADLINE ] || fail "Xvfb gave no display"
  sleep 0.1
done
export DISPLAY=":$(head -1 "$work/display")"

# The first screen asks the disk tool which filesystems it can make.
QM_HELD="$work/held" XDG_STATE_HOME="$work/state" HOME="$work/home" QT_QPA_PLATFORM=xcb \
  "$work/bin/quillmere" >"$work/app.log" 2>&1 &
app_pid=$!
until [ -s "$work/held" ] && python3 "$HERE/close-window.py" --exists Quillmere 2>/dev/null; do
  alive "$app_pid" || fail "the application ended before its window showed"
  [ $SECONDS -lt $DEADLINE ] || fail "no window, or no disk-tool command, within two minutes"
  sleep 0.2
done
held=$(cat "$work/held")

python3 "$HERE/close-window.py" Quillmere || fail "could not close the window"
closed=$(date +%s%N)
while :; do
  left=""
  for pid in "$app_pid" $held; do alive "$pid" && left="$left $pid"; done
  [ -z "$left" ] && break
  if [ $(( ($(date +%s%N) - closed) / 1000000 )) -gt 5000 ]; then
    ps -o pid,ppid,stat,etime,args -p "${left# }" >&2 || true
    fail "still running 5 s after the window was closed:$left"
  fi
  sleep 0.05
done
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "PASS: application and its disk-tool commands ($held) gone $(( ($(date +%s%N) - closed) / 1000000 )) ms after the close"
