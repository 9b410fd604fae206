#!/bin/bash
# Inside the test VM (see probe-bed.sh): the capacity probe on real sticks
# under Debian's kernel, run by the desktop user in the desktop session (with
# the package's polkit rule) through udisks, a batch's sticks
# at once. The counterfeits are named with about what they hold; the genuine
# sticks pass and are then erased. One FAIL line per broken check; lines
# starting "BENCH" give the times bench/vm/run_bed_probe_bench.sh reports.
# $1: the folder holding diskutil.
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
copy_for_tester "$1/../.."
D=/opt/qm/libexec/quillmere/diskutil
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
# The probe has udisks open the stick: the package's rule lets the session.
check "the package's polkit rule is taken up" 'install_package_rule'

dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }
key() { # key FILE KEY: a value of a property list
    awk -v k="<key>$2</key>" '$0 ~ k { getline; gsub(/^[ \t]*<[a-z]+>|<\/[a-z]+>$/, ""); print; exit }' "$1"
}
as_tester() { bed-desktop "$@"; }
MiB=1048576

good=$(dev good); big=$(dev big); wrap=$(dev wrap); drop=$(dev drop); sold=$(dev sold)
echo "sticks: good=$good big=$big wrap=$wrap drop=$drop sold=$sold"
check "the counterfeits report what they claim" '[ $(blockdev --getsize64 /dev/$wrap) -eq $((4096 * MiB)) ] && [ $(blockdev --getsize64 /dev/$drop) -eq $((2048 * MiB)) ] && [ $(blockdev --getsize64 /dev/$sold) -eq 8000000000 ]'
check "the big stick has 31,277,056 sectors" '[ $(blockdev --getsz /dev/$big) -eq 31277056 ]'

# A stick as it comes from the shop: a mounted volume, which the probe unmounts first.
mkfs.vfat -I -n SHOP /dev/$good >/dev/null && udevadm settle
as_tester "$D" mountDisk $good >/dev/null
check "the shop volume is mounted" 'findmnt -rn -S /dev/$good >/dev/null'

# Refused for a stick that is not the one expected: nothing is written.
before=$(dd if=/dev/$big bs=1M count=4 status=none | sha1sum)
out=$(as_tester env QUILLMERE_EXPECT_IDENTITY="another stick" "$D" probeCapacity $big 2>&1); rc=$?
check "a probe of another stick is refused ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == *"Probe refused: /dev/$big is not the disk that was picked"* ]]'
check "and wrote nothing" '[ "$(dd if=/dev/$big bs=1M count=4 status=none | sha1sum)" = "$before" ]'

# A batch probes all its sticks at once: first a batch of genuine sticks
# alone (what the probe adds to such a batch), then the three counterfeits.
probe_all() { # probe_all NAME...
    local s d start=$SECONDS
    for s in "$@"; do
        d=$(dev $s)
        ( t0=$(date +%s.%N); as_tester "$D" probeCapacity -plist $d >/tmp/probe.$s 2>/tmp/probe.$s.err; echo $? >/tmp/probe.$s.rc
          echo "$t0 $(date +%s.%N)" >/tmp/probe.$s.time ) &
    done
    wait
    echo "BENCH batch $* $((SECONDS - start))"
    for s in "$@"; do
        echo "  [$s] rc $(cat /tmp/probe.$s.rc): $(key /tmp/probe.$s ProbeResult), estimate $(key /tmp/probe.$s EstimatedRealSize), $(key /tmp/probe.$s Detail)"
        grep -v "^Probing the capacity" /tmp/probe.$s.err | sed "s/^/  [$s] /"
        echo "BENCH probe $s $(awk '{ printf "%.1f", $2 - $1 }' /tmp/probe.$s.time) passes $(key /tmp/probe.$s Passes) check $(key /tmp/probe.$s Seconds)"
    done
}
probe_all good big
probe_all wrap drop sold
for s in good big; do
    check "$s passes ($(key /tmp/probe.$s Detail))" '[ "$(cat /tmp/probe.$s.rc)" = 0 ] && [ "$(key /tmp/probe.$s ProbeResult)" = genuine ]'
done
check "the shop volume was unmounted first" '! findmnt -rn -S /dev/$good >/dev/null'
check "the wrapping stick is named a counterfeit" '[ "$(cat /tmp/probe.wrap.rc)" = 1 ] && [ "$(key /tmp/probe.wrap ProbeResult)" = counterfeit ]'
check "holding 256 MiB" '[ "$(key /tmp/probe.wrap EstimatedRealSize)" = $((256 * MiB)) ]'
check "the stick sold as 8 GB is named a counterfeit" '[ "$(cat /tmp/probe.sold.rc)" = 1 ] && [ "$(key /tmp/probe.sold ProbeResult)" = counterfeit ]'
check "holding 3,000,000,000 bytes ($(key /tmp/probe.sold EstimatedRealSize))" '[ "$(key /tmp/probe.sold EstimatedRealSize)" = 3000000000 ]'
check "the dropping stick is named a counterfeit" '[ "$(cat /tmp/probe.drop.rc)" = 1 ] && [ "$(key /tmp/probe.drop ProbeResult)" = counterfeit ]'
est=$(key /tmp/probe.drop EstimatedRealSize)
check "holding about 512 MiB ($est)" '[ "${est:-0}" -ge $((512 * MiB)) ] && [ "$est" -le $((528 * MiB)) ]'
check "each probed twice" '[ "$(key /tmp/probe.wrap Passes)" = 2 ] && [ "$(key /tmp/probe.drop Passes)" = 2 ] && [ "$(key /tmp/probe.sold Passes)" = 2 ]'
check "the genuine sticks in one pass" '[ "$(key /tmp/probe.good Passes)" = 1 ] && [ "$(key /tmp/probe.big Passes)" = 1 ]'

# The genuine sticks are then prepared as usual.
for s in good big; do
    d=$(dev $s)
    t0=$(date +%s.%N)
    as_tester "$D" eraseDisk ExFAT "$(echo $s | tr a-z A-Z)" GPT $d >/tmp/erase.$s 2>&1; rc=$?
    echo "BENCH erase $s $(awk -v a=$t0 -v b=$(date +%s.%N) 'BEGIN { printf "%.1f", b - a }')"
    check "$s erased after its probe ($rc: $(tail -1 /tmp/erase.$s))" '[ $rc -eq 0 ] && [ "$(blkid -s TYPE -o value /dev/${d}1)" = exfat ]'
done

# A whole batch, as the desktop user, with the check on as it is by default and
# drives that fail dropping out: the counterfeit is named before anything is
# copied to it, the genuine sticks beside it are prepared and safe.
src=/home/tester/source
mkdir -p $src && echo "Welcome." >$src/README.txt && head -c 2000000 /dev/urandom >$src/deck.bin && chown -R tester: $src
# The batch's counterfeit is the commonest kind: sold as 8 GB, wrapping at its real 3 GB.
wrapnode=$(dev sold)
timeout 900 bed-desktop /opt/qm/bin/quillmere-batch --keep-going --source $src --label BATCH \
    --disk $(dev good) --disk $(dev big) --disk $wrapnode 2>&1 |
    while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >/tmp/batch.log
rc=$(grep -c "^[0-9.]* Outcome: failed$" /tmp/batch.log)
cut -d' ' -f2- /tmp/batch.log | sed 's/^/  [batch] /'
at() { grep -m1 -F "$1" /tmp/batch.log | cut -d' ' -f1; }
echo "BENCH inbatch $(awk -v a=$(at "Checking that every stick holds") -v b=$(at "Erasing partitions") 'BEGIN { printf "%.1f", b - a }')"
check "the batch names the counterfeit before any copy" \
    '[ -n "$(at "/dev/$wrapnode reports")" ] && [ -n "$(at "Copying ")" ] && awk -v a=$(at "/dev/$wrapnode reports") -v b=$(at "Copying ") "BEGIN { exit !(a < b) }"'
check "and says nothing was copied to it" 'grep -q "/dev/$wrapnode reports 8\.0 GB but holds about 3\.0 GB: a counterfeit\. Nothing was copied to it\." /tmp/batch.log'
check "the batch ends as a failure: not every stick was prepared" '[ "$rc" = 1 ]'
check "two sticks verified, the counterfeit not" \
    '[ "$(grep -c "Drive /dev/sd[a-z]*: verified$" /tmp/batch.log)" -eq 2 ] && ! grep -q "Drive /dev/$wrapnode: verified" /tmp/batch.log'

echo "probe guest checks took ${SECONDS}s"
exit $fail
