#!/usr/bin/env bash
# Boots the test VM with two sticks and runs readback-guest.sh there as root.
# $1: the bed script, $2: the folder holding quillmere-batch. Exit 77 (skipped)
# where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$1" run --timeout 800 \
    --stick "bad:SanDisk:Ultra Fit:300M:BAD0001" --stick "good:SanDisk:Ultra Fit:300M:GOOD0002" \
    -- bash "$HERE/readback-guest.sh" "$2"
