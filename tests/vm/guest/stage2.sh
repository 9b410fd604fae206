#!/bin/bash
# Second stage, PID 1 inside the new root: devices, the system bus, then the
# command, its output on the two virtio ports and its status in the control
# folder. Runs from the control folder, so bed.sh owns its copy. Each program
# started here is read over 9p and run under TCG, so builtins are preferred.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/bed/ctl/bin
export HOME=/root LANG=C.UTF-8 TERM=dumb
umask 022
echo bed >/proc/sys/kernel/hostname
# The host's /root is closed to a bed started by a normal user, so nothing
# could be made in it: the guest's root then works in a home of its own, in RAM.
if mkdir /root/.bed-probe 2>/dev/null; then
    rmdir /root/.bed-probe
else
    mount -t tmpfs -o mode=700 tmpfs /root
    # The shadow files are closed to it too, so no user could be added: fresh
    # ones are made from passwd and group.
    # (Root passes every permission test, so only a real read tells.)
    for f in shadow gshadow; do cat /etc/$f >/dev/null 2>&1 || rm -f /etc/$f; done
    pwconv && grpconv
    # polkit's own rules folder as well: the tests' rules go into one in RAM.
    ls /etc/polkit-1/rules.d >/dev/null 2>&1 || mount -t tmpfs -o mode=755 tmpfs /etc/polkit-1/rules.d
fi

finish() {
    echo "$1" >/bed/ctl/status
    sync
    /bin/busybox poweroff -f
}

port() {
    local p name
    for p in /sys/class/virtio-ports/*; do
        read -r name <"$p/name" 2>/dev/null
        [ "$name" = "$1" ] && { echo "/dev/${p##*/}"; return; }
    done
    echo /dev/console
}
OUT=$(port bed.out) ERR=$(port bed.err)

. /bed/ctl/env
t() { local up; read -r up _ </proc/uptime; echo "$up $*" >>/bed/ctl/timing; }

mkdir -p /etc/dbus-1/system.d
# On a loaded machine services (udisksd, logind) can take longer to start than the bus waits for
# by default (25 s); this file lives in the RAM overlay only.
cat >/etc/dbus-1/system.d/zz-quillmere-bed.conf <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><limit name="service_start_timeout">300000</limit></busconfig>
CONF

# A desktop session needs logind, and logind needs systemd as PID 1: this
# script hands PID 1 over to systemd, which logs the user in on the first
# virtual console (seat0, local, active, as at a desk) and starts this script
# again as bed.service to go on below. udev, the bus, udisks and polkit are
# then systemd's, as on an installed system.
if [ -n "${BED_SESSION:-}" ] && [ $$ = 1 ]; then
    : >/bed/ctl/booted
    t booted
    cp /bed/ctl/bin/bed-session /usr/local/bin/bed-session
    useradd -m -G plugdev -s /usr/local/bin/bed-session "$BED_SESSION" || echo "bed: cannot add $BED_SESSION" >"$ERR"
    mkdir -p /run/bed-desktop && chown "$BED_SESSION": /run/bed-desktop && chmod 700 /run/bed-desktop
    # The host's own mounts and services are none of the guest's business.
    # Set-up steps that walk or rewrite the host's files (tmpfiles would
    # empty /tmp, where build trees are, and copy the host's journal up into
    # RAM) or that a fresh guest has no use for are masked; bed.service
    # replays only the devices disks need, as without systemd.
    : >/etc/fstab
    u=/etc/systemd/system
    for unit in systemd-tmpfiles-setup.service systemd-journal-flush.service systemd-random-seed.service \
        systemd-machine-id-commit.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount \
        systemd-pstore.service systemd-timesyncd.service systemd-sysusers.service ldconfig.service \
        systemd-update-done.service systemd-journal-catalog-update.service systemd-hwdb-update.service \
        systemd-repart.service systemd-firstboot.service systemd-modules-load.service apparmor.service \
        e2scrub_reap.service systemd-tmpfiles-clean.timer systemd-udev-trigger.service; do
        ln -sf /dev/null "$u/$unit"
    done
    mkdir -p /etc/systemd/journald.conf.d /run/user /run/lock /run/log
    printf '[Journal]\nStorage=volatile\n' >/etc/systemd/journald.conf.d/bed.conf
    # No user manager: the session needs none, and under TCG it would hold up the login.
    ln -sf /dev/null "$u/user@.service"
    mkdir -p "$u/getty@tty1.service.d"
    cat >"$u/bed.target" <<UNIT
[Unit]
Description=Quillmere test bed
Requires=basic.target
Wants=bed.service getty@tty1.service systemd-logind.service dbus.service
After=basic.target
AllowIsolate=yes
UNIT
    cat >"$u/bed.service" <<UNIT
[Unit]
Description=Quillmere test bed command
After=basic.target dbus.service systemd-logind.service
[Service]
Type=simple
ExecStart=/bin/bash /bed/ctl/stage2.sh
UNIT
    # The login registers its session with logind over the bus, so both come first.
    cat >"$u/getty@tty1.service.d/autologin.conf" <<UNIT
[Unit]
After=systemd-logind.service dbus.service
Wants=systemd-logind.service
[Service]
ExecStart=
ExecStart=-/sbin/agetty -o '-p -f -- \\\\u' --noclear --autologin $BED_SESSION %I \$TERM
UNIT
    t systemd
    exec /lib/systemd/systemd --unit=bed.target --log-level=warning --show-status=false
fi
[ -n "${BED_SESSION:-}" ] || : >/bed/ctl/booted
[ -n "${BED_SESSION:-}" ] || t booted

if [ -z "${BED_SESSION:-}" ]; then
# Every program here is read over 9p and run under TCG, so start-up is slow:
# the bus comes up while udev replays the devices.
mkdir -p /run/dbus /etc/dbus-1/system.d
# Without systemd the bus starts udisksd through its launch helper, which
# clears the environment: no PATH, so the mkfs tools in /sbin are not found and
# udisksd dies in the middle of a format. Start it as systemd would, with a PATH,
# and keep its messages for a failing run to show.
cat >/usr/share/dbus-1/system-services/org.freedesktop.UDisks2.service <<'SERVICE'
[D-BUS Service]
Name=org.freedesktop.UDisks2
Exec=/bin/sh -c 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin exec /usr/libexec/udisks2/udisksd >>/bed/ctl/udisksd.log 2>&1'
User=root
SERVICE
dbus-daemon --system --fork &
dbus=$!
/lib/systemd/systemd-udevd --daemon >/dev/null 2>&1 || echo "bed: systemd-udevd did not start" >"$ERR"
fi
# Only what disks need: replaying every device costs many seconds.
udevadm trigger --type=subsystems --action=add
udevadm trigger --type=devices --action=add --subsystem-match=block --subsystem-match=usb \
    --subsystem-match=scsi --subsystem-match=scsi_disk --subsystem-match=scsi_device --subsystem-match=bdi
t udev-triggered
if [ -z "${BED_SESSION:-}" ]; then
    wait $dbus || echo "bed: dbus-daemon did not start" >"$ERR"
    t dbus
fi

# udisksd would start on the first call anyway; starting it now overlaps its
# start-up with the wait for the sticks, and the command starts once it answers.
busctl --system --timeout=300 call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
    org.freedesktop.DBus.Peer Ping >/dev/null 2>"/run/udisks-ping.err" &
udisks=$!

# Wait for every stick to show up as a disk (the USB bus enumerates on its own).
want=${BED_NSTICKS:-0}
deadline=$((SECONDS + 60))
while :; do
    n=0
    for d in /sys/block/sd*; do [ -e "$d" ] && n=$((n + 1)); done
    [ "$n" -ge "$want" ] && break
    if [ $SECONDS -ge $deadline ]; then echo "bed: only $n of $want sticks appeared" >"$ERR"; break; fi
    sleep 0.1
done
t sticks
udevadm settle --timeout=60
t settled
wait $udisks || echo "bed: udisksd did not answer: $(</run/udisks-ping.err)" >"$ERR"
t udisks

# A served guest runs the jobs the host hands over instead, until told to stop.
[ -f /bed/ctl/serve ] && . /bed/ctl/jobs.sh
cd "$BED_CWD" 2>/dev/null || cd /
bash /bed/ctl/cmd.sh </dev/null >"$OUT" 2>"$ERR"
finish $?
