#!/usr/bin/env bash
# Boots the test VM with three sticks and runs luks-guest.sh there as root.
# $1: the bed script, $2: the folder holding quillmere-batch, $3: a work
# folder for the stick images (the guest reads them back once ejected).
# Exit 77 (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bed=$1 bin=$2 work=$3
# Look for cryptsetup the way the bed looks for its tools.
. "$(dirname "$bed")/sbin-path.sh"
command -v cryptsetup >/dev/null || { echo "SKIPPED: the LUKS cases need cryptsetup (scripts/deps.sh installs it)" >&2; exit 77; }
rm -rf "$work" && mkdir -p "$work" || exit 1
trap 'rm -rf "$work"' EXIT
bash "$bed" run --timeout 1300 --disks "$work" \
    --stick "lhome:Samsung:BAR Plus:300M:LHOME0001" \
    --stick "lmedia:Kingston:DataTraveler 3.0:300M:LMEDIA0002" \
    --stick "fat:SanDisk:Cruzer Blade:300M:FAT0003" \
    -- bash "$HERE/luks-guest.sh" "$bin" "$work"
