#!/usr/bin/env bash
# Boots the test VM with one stick and two spares kept out until the guest
# plugs them, and runs swap-guest.sh there as root.
# $1: the bed script, $2: the folder holding quillmere-batch. Exit 77 (skipped)
# where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$1" run --timeout 800 \
    --stick "pick:SanDisk:Ultra Fit:300M:PICK0001" \
    --spare "swap1:Samsung:BAR Plus:200M:SWAP0001" \
    --spare "swap2:PNY:USB 3.2 Elite:260M:SWAP0002" \
    -- bash "$HERE/swap-guest.sh" "$2"
