#!/usr/bin/env bash
# Boots the test VM with five sticks and the desktop user "tester" logged in,
# and runs diskutil-guest.sh there as root.
# $1: the bed script, $2: the folder holding our diskutil. Exit 77 (skipped)
# where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bed=$1 tools=$2
exec bash "$bed" run --timeout 1700 --session tester \
    --stick "ex:SanDisk:Ultra Fit:300M:EX0001" \
    --stick "fat:Kingston:DataTraveler 3.0:600M:FAT0002" \
    --stick "par:Verbatim:Store n Go:300M:PAR0003" \
    --stick "busy:PNY:USB 3.2 Elite:300M:BUSY0004" \
    --stick "home:Samsung:BAR Plus:300M:HOME0005" \
    -- bash "$HERE/diskutil-guest.sh" "$tools"
