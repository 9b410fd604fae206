#!/usr/bin/env bash
# Bed self-test: boots the bed with three named sticks and checks, inside, that
# the kernel, udev and udisks see each with its vendor, model and serial on USB;
# that a stick pulled from inside goes away and comes back when plugged in, and
# one pulled from outside goes away; and, on this side, that the guest's writes
# reached --out but nothing else.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/bed-selftest.XXXXXX")
bed=
trap '[ -z "$bed" ] || kill $bed 2>/dev/null; wait; rm -rf "$work"' EXIT
canary="$HERE/../../build/bed-selftest-canary.$$"
rm -f "$canary"

bash "$HERE/bed.sh" run --ctl "$work/ctl" --out "$work/out" \
    --stick "alpha:SanDisk:Ultra Fit:256M" --stick "beta:Kingston:DataTraveler 3.0:300M:KT0042" \
    --stick "gamma:Verbatim:Store n Go:200M" \
    --env "CANARY=$canary" -- bash "$HERE/selftest-guest.sh" &
bed=$!
# The guest asks for the outside unplug once it has checked the listing.
deadline=$((SECONDS + 600))
while kill -0 $bed 2>/dev/null && [ ! -f "$work/out/unplug-gamma-now" ]; do
    ((SECONDS < deadline)) || break
    sleep 0.2
done
if [ -f "$work/out/unplug-gamma-now" ]; then
    bash "$HERE/bed.sh" unplug "$work/ctl" gamma || echo "FAIL: outside unplug of gamma"
    : >"$work/out/gamma-unplugged"
fi
wait $bed
rc=$?
bed=
[ $rc -eq 77 ] && exit 77
fail=0
[ $rc -eq 0 ] || { echo "FAIL: the guest's checks ended with status $rc"; fail=1; }
[ -e "$canary" ] && { echo "FAIL: a write in the guest reached this machine: $canary"; rm -f "$canary"; fail=1; }
grep -q '^alpha /dev/sd' "$work/out/devices" 2>/dev/null || { echo "FAIL: no device list came back through --out"; fail=1; }
[ $fail -eq 0 ] && echo "bed self-test passed"
exit $fail
