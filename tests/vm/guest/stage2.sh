#!/bin/bash
# Second stage, PID 1 inside the new root: devices, the system bus, then the
# command, its output on the two virtio ports and its status in the control
# folder. Runs from the control folder, so bed.sh owns its copy.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/bed/bin
export HOME=/root LANG=C.UTF-8 TERM=dumb
umask 022
hostname bed

finish() {
    echo "$1" >/bed/ctl/status
    sync
    /bin/busybox poweroff -f
}

port() {
    local p
    for p in /sys/class/virtio-ports/*; do
        [ "$(cat "$p/name" 2>/dev/null)" = "$1" ] && { echo "/dev/${p##*/}"; return; }
    done
    echo /dev/console
}
OUT=$(port bed.out) ERR=$(port bed.err)

. /bed/ctl/env
mkdir -p /bed/bin && install -m 755 /bed/ctl/bed-unplug /bed/ctl/bed-dev /bed/bin/
: >/bed/ctl/booted
t() { echo "$(cut -d" " -f1 /proc/uptime) $*" >>/bed/ctl/timing; }
t booted

/lib/systemd/systemd-udevd --daemon >/dev/null 2>&1 || echo "bed: systemd-udevd did not start" >"$ERR"
# Only what disks need: replaying every device costs many seconds under TCG.
udevadm trigger --type=subsystems --action=add
udevadm trigger --type=devices --action=add --subsystem-match=block --subsystem-match=usb \
    --subsystem-match=scsi --subsystem-match=scsi_disk --subsystem-match=scsi_device --subsystem-match=bdi
t udev-triggered
mkdir -p /run/dbus
dbus-daemon --system --fork || echo "bed: dbus-daemon did not start" >"$ERR"
# udisksd would start on the first call anyway; starting it now overlaps its
# few seconds of start-up with the wait for the sticks.
busctl --system call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
    org.freedesktop.DBus.Peer Ping >/dev/null 2>&1 &

# Wait for every stick to show up as a disk (the USB bus enumerates on its own).
want=${BED_NSTICKS:-0}
deadline=$((SECONDS + 60))
while :; do
    n=0
    for d in /sys/block/sd*; do [ -e "$d" ] && n=$((n + 1)); done
    [ "$n" -ge "${want:-0}" ] && break
    if [ $SECONDS -ge $deadline ]; then echo "bed: only $n of $want sticks appeared" >"$ERR"; break; fi
    sleep 0.1
done
t sticks
udevadm settle --timeout=60
t settled

cd "$BED_CWD" 2>/dev/null || cd /
bash /bed/ctl/cmd.sh </dev/null >"$OUT" 2>"$ERR"
finish $?
