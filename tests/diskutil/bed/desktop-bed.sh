#!/usr/bin/env bash
# Boots the test VM with systemd and the desktop user "tester" logged in on the
# first console, two sticks plugged in, and runs desktop-guest.sh there.
# $1: the bed script, $2: the folder holding quillmere-batch. Exit 77
# (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$1" run --timeout 1300 --session tester \
    --stick "dex:SanDisk:Ultra Fit:200M:DEX0001" --stick "dhf:Kingston:DataTraveler:200M:DHF0002" \
    -- bash "$HERE/desktop-guest.sh" "$2"
