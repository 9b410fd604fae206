#!/usr/bin/env bash
# Boots the test VM with two genuine sticks (one a "16 GB" of 31,277,056
# sectors) and three counterfeits served by nbdkit (one wraps writes past its
# real size around at 256 MiB, one claims 8 GB and wraps at 3,000,000,000
# bytes, one drops them) and runs probe-guest.sh there. $1: the bed script,
# $2: the folder holding our diskutil. Exit 77 (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$1" run --timeout 900 --session tester \
    --stick "good:SanDisk:Cruzer Blade:300M:GOOD0001" \
    --stick "big:Kingston:DataTraveler:16013852672:BIG0002" \
    --stick "wrap:Generic:Flash Disk:4G:WRAP0003:wrap@256M" \
    --stick "drop:Generic:Mass Storage:2G:DROP0004:drop@512M" \
    --stick "sold:Generic:USB DISK 3.0:8GB:SOLD0005:wrap@3000000000" \
    -- bash "$HERE/probe-guest.sh" "$2"
