#!/usr/bin/env bash
# Boots the test VM with six sticks and runs station-guest.sh there as root:
# a station started with one stick present, a person's own stick plugged in
# while it waits for Enter, three plugged in one after another (one of them
# pulled and plugged back in mid-job) and one of the wrong size.
# $1: the bed script, $2: the folder holding quillmere-batch, $3: a work
# folder for the stick images (the guest reads them back once ejected).
# Exit 77 (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bed=$1 bin=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
trap 'rm -rf "$work"' EXIT
sticks=(--stick "p:SanDisk:Ultra Fit:300M:P0001" --stick "w:Samsung:Bar Plus:1G:W0001"
        --spare "e:Teacher:Own Stick:300M:E0001")
for s in a b c; do sticks+=(--stick "$s:Kingston:DataTraveler:300M:${s^^}0001"); done
bash "$bed" run --timeout 1500 --disks "$work" "${sticks[@]}" -- bash "$HERE/station-guest.sh" "$bin" "$work"
