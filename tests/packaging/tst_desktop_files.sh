#!/usr/bin/env bash
# The desktop entry, the icon and the AppStream metainfo, as installed, pass
# their validators and name each other and the installed program correctly.
source "$(dirname "$0")/lib.sh"

STAGE="$SCRATCH/stage"
stage_install "$STAGE"
DESKTOP="$STAGE/share/applications/quillmere.desktop"
ICON="$STAGE/share/icons/hicolor/scalable/apps/quillmere.svg"
META="$STAGE/share/metainfo/org.quillmere.Quillmere.metainfo.xml"

# desktop-file-validate exits 0 on hints and some warnings; any line it prints is a finding.
out=$(desktop-file-validate "$DESKTOP" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
out=$(appstreamcli validate --pedantic --no-net "$META" 2>&1) || fail "appstreamcli validate: $out"
# The launcher database takes the entry too.
desktop-file-install --dir="$SCRATCH/apps" "$DESKTOP" || fail "desktop-file-install refused the entry"

key() { sed -n "s/^$1=//p" "$DESKTOP"; }
[ "$(key Exec)" = quillmere ] || fail "Exec is '$(key Exec)', not the installed program"
[ "$(key TryExec)" = quillmere ] || fail "TryExec is '$(key TryExec)', not the installed program"
if [ "$HAVE_APP" = 1 ]; then [ -x "$STAGE/bin/quillmere" ] || fail "bin/quillmere is not installed"; fi
[ "$(key Icon).svg" = "$(basename "$ICON")" ] || fail "Icon=$(key Icon) does not match the installed icon"
grep -q '<launchable type="desktop-id">quillmere.desktop</launchable>' "$META" ||
  fail "the metainfo does not launch quillmere.desktop"
grep -q "<id>$(basename "$META" .metainfo.xml)</id>" "$META" || fail "metainfo file name and component id differ"

# The icon is real SVG that renders, square, at the sizes launchers ask for.
for px in 16 48 256; do
  rsvg-convert -w "$px" -h "$px" "$ICON" -o "$SCRATCH/icon-$px.png" || fail "the icon does not render at $px px"
  [ "$(identify -format '%wx%h' "$SCRATCH/icon-$px.png")" = "${px}x${px}" ] || fail "icon renders at the wrong size"
done
# Not blank: a drawing, not an empty canvas.
[ "$(identify -format '%k' "$SCRATCH/icon-256.png")" -gt 16 ] || fail "the icon renders nearly blank"
note "desktop entry, icon and metainfo valid"
