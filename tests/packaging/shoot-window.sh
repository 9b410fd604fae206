#!/usr/bin/env bash
# Runs a program on a private Xvfb screen, waits until a window with the given
# title is mapped and its drawing has settled, and saves a screenshot.
#   shoot-window.sh OUT.png TITLE COMMAND [ARGS...]
# Exit status: 0 with the screenshot saved; 1 if the program died or no window
# appeared within the deadline (its output is shown).
set -euo pipefail
OUT=$1 TITLE=$2
shift 2
DEADLINE=$((SECONDS + ${SHOOT_TIMEOUT:-90}))
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-shot.XXXXXX")
app_pid="" xvfb_pid=""
cleanup() {
  local rc=$?
  # A killed program's status must not end the clean-up before Xvfb goes.
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# -displayfd: the server picks a free display itself, so parallel runs never collide.
Xvfb -displayfd 5 -screen 0 1440x900x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
until [ -s "$work/display" ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  [ $SECONDS -lt $DEADLINE ] || { echo "Xvfb gave no display" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$(head -1 "$work/display")"

"$@" >"$work/app.log" 2>&1 &
app_pid=$!
died() { echo "$1" >&2; cat "$work/app.log" >&2; exit 1; }

until xwininfo -root -tree 2>/dev/null | grep -qF "\"$TITLE\""; do
  kill -0 "$app_pid" 2>/dev/null || { app_pid=""; died "the program ended before showing \"$TITLE\""; }
  [ $SECONDS -lt $DEADLINE ] || died "no window \"$TITLE\" appeared"
  sleep 0.2
done
# Drawing has settled once two shots in a row agree and show more than a flat fill.
prev=""
while :; do
  import -window root "$work/shot.png"
  sum=$(identify -format '%#' "$work/shot.png")
  colours=$(identify -format '%k' "$work/shot.png")
  if [ "$sum" = "$prev" ] && [ "$colours" -gt 8 ]; then break; fi
  prev=$sum
  kill -0 "$app_pid" 2>/dev/null || { app_pid=""; died "the program ended while drawing"; }
  [ $SECONDS -lt $DEADLINE ] || died "the window never settled"
  sleep 0.3
done
cp "$work/shot.png" "$OUT"
cp "$work/app.log" "$OUT.log"
