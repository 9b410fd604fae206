#!/usr/bin/env bash
# Boots the test VM with four sticks and runs stall-guest.sh there as root:
# two good ones, one whose writes fail with real I/O errors (QEMU's blkdebug
# under its image) and one the guest brings to a standstill mid-job (QEMU's
# I/O throttling, through bed-throttle).
# $1: the bed script, $2: the folder holding quillmere-batch, $3: a work
# folder for the stick images and rules (the guest reads the good sticks'
# images once they are ejected). Exit 77 (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bed=$1 bin=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
trap 'rm -rf "$work"' EXIT
# A write over any of these sectors fails with EIO: 4 to 12 MiB into the
# stick, where a fresh exFAT volume's first files land, past the partition
# map and the volume's own structures, which the erase writes.
for mib in 4 5 6 7 8 9 10 11 12; do
    printf '[inject-error]\nevent = "pwritev"\niotype = "write"\nerrno = "5"\nsector = "%d"\n\n' $((mib * 2048))
done >"$work/bad.rules"
exec bash "$bed" run --timeout 800 --disks "$work" --blkdebug "bad:$work/bad.rules" \
    --stick "good1:SanDisk:Ultra Fit:300M:GOOD0001" --stick "good2:SanDisk:Ultra Fit:300M:GOOD0002" \
    --stick "bad:Kingston:DataTraveler:300M:BAD0003" --stick "slow:Kingston:DataTraveler:300M:SLOW0004" \
    -- bash "$HERE/stall-guest.sh" "$bin" "$work"
