#!/bin/bash
# Guest side of the bed self-test (see selftest.sh).
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
waitfor() { # waitfor SECONDS CONDITION
    local deadline=$((SECONDS + $1))
    until eval "$2"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.2; done
}

check "kernel is Debian 12's" '[[ $(uname -r) == 6.1.* ]]'
check "root is the overlay" '[ "$(findmnt -no FSTYPE /)" = overlay ]'
check "process substitution works" '[ "$(cat <(echo sub))" = sub ]'
echo written-in-guest >"$CANARY"

declare -A vendor=([alpha]=SanDisk [beta]=Kingston [gamma]=Verbatim)
declare -A model=([alpha]="Ultra Fit" [beta]="DataTraveler 3.0" [gamma]="Store n Go")
# One listing from each side (every program start is slow under TCG): the
# kernel's through lsblk, udisks' Drive objects through its dump.
disks=$(lsblk -dnro NAME,TRAN,SERIAL,VENDOR,MODEL)
drives=$(udisksctl dump | awk '
    function flush() { if (d && v["Serial:"] != "") print v["Serial:"] "|" v["ConnectionBus:"] "|" v["Vendor:"] "|" v["Model:"]; delete v }
    /^\/org/ { flush(); d = ($0 ~ /^\/org\/freedesktop\/UDisks2\/drives\//); next }
    /^  [a-z]/ || /^$/ { flush(); next }
    d && /^    (ConnectionBus|Vendor|Model|Serial):/ { k = $1; sub(/^ *[A-Za-z]+: */, ""); v[k] = $0 }
    END { flush() }')
for n in alpha beta gamma; do
    dev=$(bed-dev $n) || { echo "FAIL: no device for $n"; fail=1; continue; }
    echo "$n $dev" >>"$BED_OUT/devices"
    read -r _ tran serial v m <<<"$(grep "^${dev#/dev/} " <<<"$disks")"
    v=$(printf '%b' "$v") m=$(printf '%b' "$m")
    v=${v%"${v##*[! ]}"} m=${m%"${m##*[! ]}"}  # lsblk keeps SCSI's space padding
    check "$n on usb ($tran)" '[ "$tran" = usb ]'
    check "$n vendor ($v)" '[ "$v" = "${vendor[$n]}" ]'
    check "$n model ($m)" '[ "$m" = "${model[$n]}" ]'
    check "udisks: $n is a USB drive with its vendor and model" \
        'grep -qx "$serial|usb|${vendor[$n]}|${model[$n]}" <<<"$drives"'
done
check "beta keeps its given serial" 'udisksctl status | grep -q "Kingston DataTraveler 3.0 .* KT0042 "'

# Pulled from inside, then plugged back in.
dev=$(bed-dev beta)
check "bed-unplug beta" 'bed-unplug beta'
check "beta left the kernel" 'waitfor 60 "[ ! -e /sys/block/${dev#/dev/} ]"'
check "beta left udisks" 'waitfor 60 "! udisksctl status | grep -q KT0042"'
check "alpha stayed" 'bed-dev alpha >/dev/null'
check "bed-plug beta" 'bed-plug beta'
check "beta came back" 'waitfor 60 "udisksctl status | grep -q KT0042"'
check "beta is a disk again" 'dev=$(bed-dev beta) && [ "$(lsblk -dno VENDOR "$dev")" = Kingston ]'

# Pulled from outside.
dev=$(bed-dev gamma)
: >"$BED_OUT/unplug-gamma-now"
check "gamma pulled from outside" 'waitfor 120 "[ -f $BED_OUT/gamma-unplugged ]"'
check "gamma left the kernel" 'waitfor 60 "[ ! -e /sys/block/${dev#/dev/} ]"'
check "unknown stick refused" '! bed-unplug nosuch 2>/dev/null'
echo "guest checks took ${SECONDS}s (uptime $(cut -d" " -f1 /proc/uptime)s)"
exit $fail
