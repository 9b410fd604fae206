#!/usr/bin/env bash
# The installed window, started from a staging prefix in a plain environment
# (no build tree on any path), opens on step 1 over a simulated bay.
# The screenshot is kept in the build tree for a person to look at.
source "$(dirname "$0")/lib.sh"
[ "$HAVE_APP" = 1 ] || { echo "this build has no window (bin/quillmere); skipped"; exit 77; }

STAGE="$SCRATCH/stage"
stage_install "$STAGE"
# The diagnostic log goes to the XDG state folder, which desktop accounts have.
mkdir -p "$SCRATCH/home/.local/state"
BAY="$SCRATCH/bay"
clean_env "$STAGE/bin/quillmere-bay" create "$BAY" >/dev/null

SHOTS="$BUILD_DIR/screenshots"
mkdir -p "$SHOTS"
SHOT="$SHOTS/installed-step1.png"
bash "$(dirname "$0")/shoot-window.sh" "$SHOT" Quillmere \
  bash -c 'exec env -i DISPLAY="$DISPLAY" PATH=/usr/local/bin:/usr/bin:/bin HOME="$1" LANG=C.UTF-8 \
             QUILLMERE_BAY="$2" "$3"' _ "$SCRATCH/home" "$BAY" "$STAGE/bin/quillmere" ||
  [ -s "$SHOT" ] || fail "the installed window did not come up"
note "screenshot: $SHOT"

# The window is dark whatever the desktop's setting.
mean=$(convert "$SHOT" -colorspace Gray -format '%[fx:mean]' info:)
awk -v m="$mean" 'BEGIN { exit !(m < 0.3) }' || fail "the window is not dark (mean brightness $mean)"
# The wizard model came up: it writes its first line to the diagnostic log.
log=$(find "$SCRATCH/home" -name 'Quillmere-diag.log' | head -1)
[ -n "$log" ] || fail "no diagnostic log under the user's home"
grep -q 'app launched' "$log" || fail "the diagnostic log lacks its launch line"
# Nothing on stderr about missing QML modules or platform plugins.
if grep -E 'is not installed|Could not find the Qt platform plugin' "$SHOT.log"; then
  fail "the installed window reported missing parts"
fi
