#!/usr/bin/env bash
# Boots the test VM with two genuine sticks and two counterfeits served by
# nbdkit (one wraps writes past its real size around, one drops them) and
# runs probe-guest.sh there. $1: the bed script, $2: the folder holding our
# diskutil. Exit 77 (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$1" run --timeout 900 \
    --stick "good:SanDisk:Cruzer Blade:300M:GOOD0001" \
    --stick "big:Kingston:DataTraveler:2G:BIG0002" \
    --stick "wrap:Generic:Flash Disk:4G:WRAP0003:wrap@256M" \
    --stick "drop:Generic:Mass Storage:2G:DROP0004:drop@512M" \
    -- bash "$HERE/probe-guest.sh" "$2"
