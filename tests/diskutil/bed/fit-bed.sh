#!/usr/bin/env bash
# Boots the test VM with two sticks and runs fit-guest.sh there as root.
# $1: the bed script, $2: the folder holding quillmere-batch, $3: fitprobe,
# $4: a work folder for the stick images. Exit 77 (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bed=$1 bin=$2 probe=$3 work=$4
rm -rf "$work" && mkdir -p "$work" || exit 1
trap 'rm -rf "$work"' EXIT
bash "$bed" run --timeout 1300 --mem 2048 --disks "$work" \
    --stick "ex:SanDisk:Ultra Fit:100M:FITEX0001" --stick "f32:Kingston:DataTraveler 3.0:100M:FIT320002" \
    -- bash "$HERE/fit-guest.sh" "$bin" "$probe" "$work"
