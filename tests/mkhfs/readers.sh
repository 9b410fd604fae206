#!/usr/bin/env bash
# What quillmere-mkhfs writes, read by tools that are not ours: util-linux's
# blkid (type, label, UUID) and Debian's hfsplus package (hpmount, hpls,
# hppwd), on files of several sizes, the largest sparse.
# $1: quillmere-mkhfs. Exit 77 (skipped) without blkid or hpls.
set -uo pipefail
MKHFS=$1
# blkid lives in /usr/sbin, which a normal user's PATH leaves out.
. "$(dirname "${BASH_SOURCE[0]}")/../vm/sbin-path.sh"
command -v blkid >/dev/null && command -v hpls >/dev/null ||
    { echo "SKIPPED: needs blkid and the hfsplus package (scripts/deps.sh installs them)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-mkhfs.XXXXXX")
trap 'rm -rf "$work"' EXIT
# hpmount keeps the mounted volume's name in $HOME/.hfsplusvolume.
export HOME=$work
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi; }
nfd() { python3 -c 'import sys, unicodedata; print(unicodedata.normalize("NFD", sys.argv[1]))' "$1"; }

while IFS='|' read -r size label shown; do
    img=$work/$size.img
    rm -f "$img" && truncate -s "$size" "$img"
    out=$("$MKHFS" "$img" --label "$label" 2>&1)
    rc=$?
    check "$size: formatted ($out)" '[ $rc -eq 0 ]'
    check "$size: blkid sees hfsplus" '[ "$(blkid -p -o value -s TYPE "$img")" = hfsplus ]'
    # HFS+ keeps names decomposed; blkid hands them over as stored.
    check "$size: blkid reads the label \"$label\" decomposed" '[ "$(blkid -p -o value -s LABEL "$img")" = "$(nfd "$label")" ]'
    check "$size: blkid reads a volume UUID" '[ -n "$(blkid -p -o value -s UUID "$img")" ]'
    # libhfsp 1.0.4 looks for the alternate header at sector 1 of a volume
    # without an HFS wrapper (it learns the volume's end only from a wrapper):
    # a copy goes there, into boot blocks that no other reader looks at.
    dd if="$img" of="$img" bs=512 skip=2 seek=1 count=1 conv=notrunc status=none
    check "$size: hpmount accepts it" 'hpmount -r "$img" </dev/null'
    check "$size: hppwd shows the root as \"/$shown\"" '[ "$(hppwd </dev/null)" = "/$shown" ]'
    # An empty folder lists only its own thread record, as ".".
    listing=$(hpls -la </dev/null)
    check "$size: the root is empty ($listing)" '[ "$(wc -l <<<"$listing")" -eq 1 ] && [[ $listing == *"Thread"*" ." ]]'
    hpumount </dev/null >/dev/null 2>&1
    # A sparse volume stays sparse: only the metadata was written.
    echo "$size: $(du -k "$img" | cut -f1) KiB written"
    rm -f "$img"
done <<'CASES'
64M|QUILLTEST|QUILLTEST
1G|Workshop 2026|Workshop 2026
2T|ARCHIVE|ARCHIVE
256M|Été ☃ 東京|Ete  
CASES

# Refusals write nothing.
truncate -s 512K "$work/small.img"
check "a 512 KiB file is refused" '! "$MKHFS" "$work/small.img" --label X 2>/dev/null && [ -z "$(tr -d "\0" <"$work/small.img")" ]'
truncate -s 64M "$work/colon.img"
check "a label with \":\" is refused" '! "$MKHFS" "$work/colon.img" --label "A:B" 2>/dev/null && [ -z "$(blkid -p "$work/colon.img")" ]'
check "a missing target is refused" '! "$MKHFS" "$work/none.img" --label X 2>/dev/null && [ ! -e "$work/none.img" ]'
exit $fail
