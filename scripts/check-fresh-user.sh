#!/usr/bin/env bash
# Tries the README's two commands the way a new user would: a fresh Debian 12
# (a debootstrap chroot, never this machine), a normal user with sudo, the
# project cloned into the home folder. Passes when `./scripts/test.sh` has no
# failure and skips no test, and when `./scripts/run.sh` shows the window, the
# second time within 10 s.
#   sudo scripts/check-fresh-user.sh [--window-only] [WORKDIR]   (WORKDIR: /var/tmp/quillmere-freshuser)
# --window-only tries only the two window starts, on the system the last full
# run left (its build already made by ./scripts/test.sh).
# Needs root (chroot, mounts) and Debian's mirror. The base system is made once
# and copied for every run, so each run starts from a fresh system.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "check-fresh-user.sh: run as root (chroot and mounts)" >&2; exit 2; }
WINDOW_ONLY=0
if [ "${1:-}" = --window-only ]; then WINDOW_ONLY=1; shift; fi
WORK=${1:-/var/tmp/quillmere-freshuser}
USER_NAME=alex
SECOND_START_LIMIT=10

mkdir -p "$WORK"
if [ ! -f "$WORK/base/.complete" ]; then
  rm -rf "$WORK/base"
  debootstrap --variant=minbase bookworm "$WORK/base" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -20 "$WORK/debootstrap.log" >&2; exit 1; }
  touch "$WORK/base/.complete"
fi
ROOT="$WORK/run"
cleanup() {
  pkill -KILL -f "^$ROOT/" 2>/dev/null || true
  for m in dev/pts dev sys proc; do mountpoint -q "$ROOT/$m" && umount -l "$ROOT/$m"; done
  return 0
}
trap cleanup EXIT
cleanup
if [ "$WINDOW_ONLY" -eq 0 ]; then
  rm -rf "$ROOT"
  cp -a "$WORK/base" "$ROOT"
elif [ ! -d "$ROOT/home/$USER_NAME/quillmere/build" ]; then
  echo "check-fresh-user.sh: --window-only needs the system a full run left in $ROOT" >&2
  exit 2
fi
mount -t proc proc "$ROOT/proc"
mount -t sysfs sysfs "$ROOT/sys"
mount --bind /dev "$ROOT/dev"
mount --bind /dev/pts "$ROOT/dev/pts"
# Packages may not start services inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
chmod +x "$ROOT/usr/sbin/policy-rc.d"

in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
                               DEBIAN_FRONTEND=noninteractive "$@"; }
# A login shell: the normal user's own PATH, without /usr/sbin.
as_user() { chroot "$ROOT" runuser -l "$USER_NAME" -c "$1"; }

if [ "$WINDOW_ONLY" -eq 0 ]; then
echo "== a normal user with sudo, the project cloned into the home folder"
in_root apt-get update -q >/dev/null
in_root apt-get install -y -q --no-install-recommends sudo git ca-certificates >"$WORK/apt.log" 2>&1 ||
  { tail -30 "$WORK/apt.log" >&2; exit 1; }
in_root useradd -m -s /bin/bash "$USER_NAME"
echo "$USER_NAME ALL=(ALL) NOPASSWD:ALL" >"$ROOT/etc/sudoers.d/$USER_NAME"
git clone -q --no-hardlinks "$HERE" "$ROOT/home/$USER_NAME/quillmere"
in_root chown -R "$USER_NAME:$USER_NAME" "/home/$USER_NAME/quillmere"
as_user 'echo "PATH=$PATH"'

echo "== ./scripts/test.sh"
status=0
as_user 'cd quillmere && ./scripts/test.sh' 2>&1 | tee "$WORK/test.log" || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: ./scripts/test.sh exited $status" >&2; exit 1; }
if grep -q 'The following tests did not run' "$WORK/test.log"; then
  sed -n '/The following tests did not run/,/^$/p' "$WORK/test.log" >&2
  echo "FAIL: tests were skipped" >&2
  exit 1
fi
grep -E 'tests passed' "$WORK/test.log"
fi

echo "== ./scripts/run.sh, twice"
as_user 'Xvfb :77 -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &'
window_after() { # prints the seconds run.sh took to show the window
  local t0 t
  t0=$(date +%s.%N)
  # Nothing of the caller's output may reach the window's shell: the login
  # shell behind runuser stays while it lives, and so would this function.
  as_user "cd quillmere && DISPLAY=:77 setsid ./scripts/run.sh >>/tmp/quillmere-run.log 2>&1 &" </dev/null >/dev/null 2>&1
  for _ in $(seq 1 1800); do
    # Read whole before grep: under pipefail, grep -q leaving early fails the pipe.
    windows=$(as_user 'DISPLAY=:77 xwininfo -root -tree 2>/dev/null' || true)
    if grep -q '"Quillmere"' <<<"$windows"; then
      t=$(date +%s.%N)
      python3 -c "print(round($t - $t0, 1))"
      return 0
    fi
    sleep 0.5
  done
  return 1
}
stop_window() {
  pkill -TERM -f "$ROOT/home/$USER_NAME/quillmere/build/bin/quillmere" 2>/dev/null ||
    in_root pkill -TERM -x quillmere || true
  for _ in $(seq 1 40); do in_root pgrep -x quillmere >/dev/null || return 0; sleep 0.25; done
  in_root pkill -KILL -x quillmere || true
}
first=$(window_after) || { tail -30 "$ROOT/tmp/quillmere-run.log" >&2; echo "FAIL: the window never showed" >&2; exit 1; }
echo "first start: window after ${first} s"
as_user "DISPLAY=:77 import -window root /tmp/first-start.png" && cp "$ROOT/tmp/first-start.png" "$WORK/"
stop_window
second=$(window_after) || { tail -30 "$ROOT/tmp/quillmere-run.log" >&2; echo "FAIL: the window never showed again" >&2; exit 1; }
echo "second start: window after ${second} s"
stop_window
if python3 -c "import sys; sys.exit(0 if float('$second') < $SECOND_START_LIMIT else 1)"; then
  echo "PASS: no failure, nothing skipped; the second start showed the window in ${second} s"
else
  echo "FAIL: the second start took ${second} s (limit ${SECOND_START_LIMIT} s)" >&2
  exit 1
fi
