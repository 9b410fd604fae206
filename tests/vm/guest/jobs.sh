#!/bin/bash
# Inside a served bed (bed.sh serve), in place of a single command: runs the
# jobs the host hands over, one after another, each as a fresh run would see
# the guest. A job is a folder /bed/ctl/jobs/ID holding env and cmd.sh; the
# host makes ID/go once its sticks are plugged (their serials in ID/plugged).
# The job's output goes to ID/out and ID/err, its status to ID/status, and
# ID/wrecked says why the guest is no longer fit for another job.
# Sourced by stage2.sh, whose ERR and finish it uses.
IDLE_LIMIT=${BED_IDLE_LIMIT:-900}
JOBS=/bed/ctl/jobs
# What a job may add to, and what is taken away again after it. Not /tmp: it
# is the host's, where others make and remove folders while a job runs.
TRACKED=(/root /opt /home /mnt /media /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d)
ACCOUNTS=(/etc/passwd /etc/group /etc/shadow /etc/gshadow)
mkdir -p /run/bed-jobs
for f in "${ACCOUNTS[@]}"; do [ -f "$f" ] && cp -p "$f" "/run/bed-jobs/${f##*/}"; done

# A stick the host plugged is there once the kernel has it by its serial,
# udev has finished with it and udisks has its block object.
wait_sticks() { # wait_sticks FILE-OF-SERIALS
    local serial dev deadline=$((SECONDS + 120))
    while read -r serial; do
        [ -n "$serial" ] || continue
        until dev=$(lsblk -dnpo PATH,SERIAL | awk -v s="$serial" '$2 == s && $1 ~ /^\/dev\/sd/ { print $1; exit }') &&
            [ -n "$dev" ]; do
            [ $SECONDS -lt $deadline ] || { echo "the stick with serial $serial never showed up"; return 1; }
            sleep 0.1
        done
        udevadm settle --timeout=60
        until busctl --system get-property org.freedesktop.UDisks2 \
            "/org/freedesktop/UDisks2/block_devices/${dev#/dev/}" org.freedesktop.UDisks2.Block Device >/dev/null 2>&1; do
            [ $SECONDS -lt $deadline ] || { echo "udisks never showed $dev"; return 1; }
            sleep 0.1
        done
    done <"$1"
}

# Takes away what the job left: its processes, the users it added and theirs,
# what it mounted, its files in the tracked folders.
reset_guest() { # reset_guest MARK SESSION
    local mark=$1 sid=$2 pid uid f m d
    local -a uids=()
    for uid in $(awk -F: 'NR == FNR { old[$1] = 1; next } !($1 in old) { print $3 }' \
        /run/bed-jobs/passwd /etc/passwd); do uids+=("$uid"); done
    for pid in $(ps -e -o pid=,sid=,uid= | awk -v s="$sid" -v u=" ${uids[*]} " \
        '$2 == s || index(u, " " $3 " ") { print $1 }'); do
        [ "$pid" -ne $$ ] && kill -KILL "$pid" 2>/dev/null
    done
    # Mounts of the sticks, of loop devices and mapped devices, deepest first.
    findmnt -rno TARGET,SOURCE | awk '$2 ~ /^\/dev\/(sd|loop|mapper\/|dm-)/ { print $1 }' | sort -r |
        while read -r m; do umount -l "$m" 2>/dev/null; done
    losetup -D 2>/dev/null
    command -v dmsetup >/dev/null && dmsetup remove_all --force >/dev/null 2>&1
    for d in "${TRACKED[@]}"; do
        [ -d "$d" ] || continue
        ls -A "$d" | LC_ALL=C sort >"/run/bed-jobs/after"
        LC_ALL=C comm -13 "$mark.before${d//\//_}" /run/bed-jobs/after | while IFS= read -r f; do
            rm -rf -- "${d:?}/$f"
        done
    done
    for f in "${ACCOUNTS[@]}"; do [ -f "/run/bed-jobs/${f##*/}" ] && cp -p "/run/bed-jobs/${f##*/}" "$f"; done
    # What tells whether another job can run here: udisks answers, and no
    # filesystem of a stick is left mounted.
    busctl --system --timeout=60 call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
        org.freedesktop.DBus.Peer Ping >/dev/null 2>&1 || { echo "udisks no longer answers" >"$mark.wrecked"; return; }
    if findmnt -rno SOURCE | grep -q '^/dev/sd'; then
        echo "a stick's filesystem is still mounted" >"$mark.wrecked"
    fi
}

run_job() { # run_job JOBDIR
    local job=$1 d rc sid
    local mark="/run/bed-jobs/${job##*/}"
    for d in "${TRACKED[@]}"; do
        [ -d "$d" ] && ls -A "$d" | LC_ALL=C sort >"$mark.before${d//\//_}"
    done
    if ! wait_sticks "$job/plugged" >"$job/err" 2>&1; then
        echo "bed: $(cat "$job/err")" >"$job/err"
        echo 70 >"$job/status.tmp" && mv "$job/status.tmp" "$job/status"
        return
    fi
    (
        cd "$(. "$job/env"; echo "$BED_CWD")" 2>/dev/null || cd /
        exec setsid -w bash -c '. "$1/env"; echo $$ >"$1/sid"; exec bash "$1/cmd.sh"' job "$job" </dev/null >"$job/out" 2>"$job/err"
    )
    rc=$?
    sid=$(cat "$job/sid" 2>/dev/null || echo 0)
    reset_guest "$mark" "$sid"
    [ -f "$mark.wrecked" ] && mv "$mark.wrecked" "$job/wrecked"
    rm -f "$mark".before*
    echo "$rc" >"$job/status.tmp" && mv "$job/status.tmp" "$job/status"
}

mkdir -p "$JOBS"
: >/bed/ctl/ready
t ready
idle=$SECONDS
while :; do
    [ -f /bed/ctl/stop ] && finish 0
    ((SECONDS - idle < IDLE_LIMIT)) || finish 0
    for go in "$JOBS"/*/go; do
        [ -f "$go" ] || continue
        job=${go%/go}
        rm -f "$go"
        run_job "$job"
        idle=$SECONDS
        [ -f "$job/wrecked" ] && finish 70
    done
    sleep 0.2
done
