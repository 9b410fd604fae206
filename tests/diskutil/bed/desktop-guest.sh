#!/bin/bash
# The person at the desk, inside the test VM: logged in on the first console
# (a local, active session), under Debian's own udisks2 policy, two sticks.
# Without Quillmere's polkit rule, a batch that needs the sticks opened (the
# capacity check, the HFS+ formatter) is refused in one line before anything
# is erased, and a batch without the check passes; with the package's rule,
# default batches in exFAT and HFS+ pass with no password asked; a user
# without a session is refused before the erase. The polkit decisions seen are
# printed. One FAIL line per broken check. $1: the folder holding quillmere-batch.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
copy_for_tester "$1/.."
UB=/opt/qm/bin/quillmere-batch D=/opt/qm/libexec/quillmere/diskutil
ex=$(bed-dev dex) hf=$(bed-dev dhf)
ex=${ex#/dev/} hf=${hf#/dev/}

# ---- the session as logind and polkit see it ---------------------------------------------------------
until [ -s /run/bed-desktop/ready ]; do sleep 0.2; done
read -r sid spid </run/bed-desktop/ready
loginctl show-session "$sid" -p Name -p Seat -p TTY -p Type -p Class -p Remote -p Active -p State | sed 's/^/  [logind] /'
check "the desktop user's session is local and active on seat0" \
    '[ "$(loginctl show-session "$sid" -p Active --value)$(loginctl show-session "$sid" -p Remote --value)$(loginctl show-session "$sid" -p Seat --value)" = yesnoseat0 ]'
check "bed-desktop runs inside that session" 'bed-desktop cat /proc/self/cgroup | grep -q "/session-$sid\.scope$"'
check "no rule names udisks ($(ls /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d 2>/dev/null | tr '\n' ' '))" \
    '! grep -rqs udisks2 /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d'
awk '/<action id="org.freedesktop.udisks2.(open-device|modify-device)">/ { p = 1; print } p && /allow_/ { print } /<\/action>/ { p = 0 }' \
    /usr/share/polkit-1/actions/org.freedesktop.UDisks2.policy | sed 's/^ */  [policy] /'
declare -A stock
for a in modify-device open-device power-off-drive eject-media filesystem-mount; do
    stock[$a]=$(pk_decision org.freedesktop.udisks2.$a "$spid")
    echo "  [polkit] stock policy, desktop session: org.freedesktop.udisks2.$a: ${stock[$a]}"
done
check "the stock policy lets the session modify, power off, eject and mount" \
    '[ "${stock[modify-device]}${stock[power-off-drive]}${stock[eject-media]}${stock[filesystem-mount]}" = yesyesyesyes ]'
check "and wants a password to open a stick" '[ "${stock[open-device]}" = auth ]'

# A mark on each stick past where a GUID map and a fresh volume's first
# structures go: still there means neither the erase nor the check touched it.
mark() { for d in $ex $hf; do printf 'QUILLMERE-KEEP-%s' $d | dd of=/dev/$d bs=1 seek=$((150 << 20)) conv=notrunc,fsync status=none; done; }
marked() { local d m; for d in $ex $hf; do m=QUILLMERE-KEEP-$d; [ "$(dd if=/dev/$d bs=1 skip=$((150 << 20)) count=${#m} status=none)" = "$m" ] || return 1; done; }
src=/home/tester/source
mkdir -p $src/docs && echo "Welcome." >$src/README.txt && head -c 3000000 /dev/urandom >$src/docs/deck.bin && chown -R tester: $src
job() { # job LOG ARGS...: a batch of both sticks, as the desktop user, in the session
    local log=$1; shift
    timeout 900 bed-desktop "$UB" --source $src --label DESK --disk $ex --disk $hf "$@" >"$log" 2>&1
    local rc=$?
    sed 's/^/  [job] /' "$log"
    return $rc
}
# A stick udisks powered off is still in QEMU's machine: pulled, then plugged back.
replug() { for s in dex dhf; do bed-dev $s >/dev/null 2>&1 || { bed-unplug $s && bed-plug $s; }; done
           until bed-dev dex >/dev/null 2>&1 && bed-dev dhf >/dev/null 2>&1; do sleep 0.2; done; udevadm settle
           ex=$(bed-dev dex) hf=$(bed-dev dhf); ex=${ex#/dev/} hf=${hf#/dev/}; }

# ---- without the package's rule: refused before the erase, in one line ------------------------------
mark
out=$(bed-desktop "$D" canOpen $ex 2>&1); rc=$?
check "canOpen answers for the session as udisks does ($rc: $out)" \
    '[ $rc -eq 1 ] && [ "$out" = "Not allowed to open /dev/$ex without an administrator'"'"'s password" ]'
refusal="❌ Not allowed to open /dev/$ex without an administrator's password, which the capacity check needs: install Quillmere's polkit rule (its package does) and start it from a desktop session, run it as an administrator, or turn the capacity check off. Aborting — nothing was erased."
job /tmp/d1.log --filesystem exFAT; rc=$?
check "a default batch is refused ($rc)" '[ $rc -eq 1 ] && grep -qxF "$refusal" /tmp/d1.log'
check "before anything was erased or probed" 'marked && ! grep -q "Erasing\|Checking that every stick" /tmp/d1.log'
job /tmp/d2.log --filesystem hfsPlus --no-probe; rc=$?
check "an HFS+ batch without the check is refused for the formatter ($rc)" \
    '[ $rc -eq 1 ] && grep -q "^❌ Not allowed to open /dev/$ex without an administrator.s password, which the HFS+ formatter needs: .* or choose another filesystem. Aborting — nothing was erased.$" /tmp/d2.log && marked'
job /tmp/d3.log --filesystem exFAT --no-probe; rc=$?
check "an exFAT batch with the check off passes, no password asked ($rc)" '[ $rc -eq 0 ] && [ $(grep -c "safe to remove" /tmp/d3.log) -ge 2 ]'
replug

# ---- with the package's rule: default batches pass, no one asked ------------------------------------
check "the package's rule is taken up" 'install_package_rule'
grep -v '^//' /usr/share/polkit-1/rules.d/50-quillmere.rules | sed 's/^/  [rule] /'
echo "  [polkit] with the package's rule, desktop session: org.freedesktop.udisks2.open-device: $(pk_decision org.freedesktop.udisks2.open-device "$spid")"
out=$(bed-desktop "$D" canOpen $ex 2>&1); rc=$?
check "canOpen now allows the session ($rc: $out)" '[ $rc -eq 0 ]'
for fs in exFAT hfsPlus; do
    job /tmp/d-$fs.log --filesystem $fs; rc=$?
    check "a default $fs batch passes with the check on ($rc)" \
        '[ $rc -eq 0 ] && [ $(grep -c "✅ /dev/sd[a-z]* holds what it claims" /tmp/d-$fs.log) -eq 2 ] && [ $(grep -c "safe to remove" /tmp/d-$fs.log) -ge 2 ]'
    replug
done

# ---- a user without a session (as over SSH): refused before the erase --------------------------------
useradd -m station
mark
runuser -u station -- sh -c 'echo $$ >/tmp/station.pid; exec sleep 30' & sleep 1
echo "  [polkit] user without a session: org.freedesktop.udisks2.open-device: $(pk_decision org.freedesktop.udisks2.open-device "$(cat /tmp/station.pid)"), modify-device: $(pk_decision org.freedesktop.udisks2.modify-device "$(cat /tmp/station.pid)")"
kill %% 2>/dev/null
cp -r $src /tmp/station-src && chown -R station: /tmp/station-src
timeout 600 runuser -u station -- "$UB" --source /tmp/station-src --label DESK --disk $ex --disk $hf >/tmp/d4.log 2>&1; rc=$?
sed 's/^/  [job] /' /tmp/d4.log
check "without a session the batch stops with \"Not allowed\" before the erase ($rc)" \
    '[ $rc -eq 1 ] && grep -q "^❌ Not allowed to open /dev/$ex" /tmp/d4.log && marked'

echo "desktop guest checks took ${SECONDS}s"
exit $fail
