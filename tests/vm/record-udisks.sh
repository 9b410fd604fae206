#!/usr/bin/env bash
# Records what udisks2 answers (GetManagedObjects, CanFormat) inside the bed for
# the drive situations our disk utility must read, into
# tests/diskutil/fixtures/udisks/. Run by hand when those situations change:
#   bash tests/vm/record-udisks.sh [OUTDIR]
set -uo pipefail
HERE="$(cd "${BASH_SOURCE[0]%/*}" && pwd)"
dest="${1:-$HERE/../diskutil/fixtures/udisks}"
mkdir -p "$dest"
bash "$HERE/bed.sh" run --out "$dest" \
    --stick "exfat:SanDisk:Ultra Fit:16G:4C530001230815117295" \
    --stick "fat32:Kingston:DataTraveler 3.0:8G:E0D55EA57A38F1A0" \
    --stick "blank:Verbatim:Store n Go:4G:070B2D3E0A1F" \
    --stick "floppy:Generic:Flash Disk:256M:FD0000000001" \
    --stick "home:Samsung:BAR Plus:32G:0374721060007155" \
    --stick "mounted:PNY:USB 3.2 Elite:8G:070A8D5C2E9B" \
    -- bash "$HERE/record-udisks-guest.sh"
