#!/usr/bin/env bash
# Boots the test VM with eleven sticks and the desktop user "tester" logged in,
# and runs batch-guest.sh there as root (it runs one job in the desktop
# session too, and hfs-guest.sh's HFS+ job).
# $1: the bed script, $2: the folder holding quillmere-batch, $3: a work
# folder for the stick images (the guest reads them back once ejected).
# Exit 77 (skipped) where the bed cannot run.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bed=$1 bin=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
trap 'rm -rf "$work"' EXIT
sticks=()
for s in a b c x y z u v; do sticks+=(--stick "$s:SanDisk:Ultra Fit:300M:${s^^}0001"); done
# Three for the HFS+ job (hfs-guest.sh): room for its 100 MB file.
for s in hfa hfb hfc; do sticks+=(--stick "$s:SanDisk:Ultra Fit:400M:${s^^}0001"); done
bash "$bed" run --timeout 1700 --session tester --disks "$work" "${sticks[@]}" -- bash "$HERE/batch-guest.sh" "$bin" "$work"
