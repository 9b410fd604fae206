# Sourced by the guest scripts. The desktop user is "tester": a bed started
# with --session tester has it logged in on the first console, and
# `bed-desktop COMMAND` runs a command inside that session, where Debian's own
# udisks2 policy answers as on any desktop. No test grants udisks actions; the
# one rule a scenario may add is the one Quillmere's package installs, at the
# place the package puts it. `runuser -u USER` runs outside any session: the
# headless case.
add_tester() { useradd -m -G plugdev tester 2>/dev/null; }
# The build tree may sit where this user cannot enter (a folder made by mktemp
# is the caller's alone): the user runs a copy of its programs from /opt/qm.
copy_for_tester() { # copy_for_tester BUILD_DIR
    mkdir -p /opt/qm && cp -r "$1/bin" "$1/libexec" /opt/qm/
}
QM_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# polkit's answer for process PID on udisks ACTION (details as udisks passes
# them for a USB stick): yes, auth (a password would be asked) or no. Root may
# pass details; the desktop user itself may not.
pk_decision() { # pk_decision ACTION PID
    pkcheck --action-id "$1" --process "$2" --detail drive.removable true >/dev/null 2>&1
    case $? in 0) echo yes ;; 2) echo auth ;; 1) echo no ;; *) echo "error $?" ;; esac
}
# The desktop session's own shell, for pk_decision.
session_pid() { read -r _ pid </run/bed-desktop/ready && echo "$pid"; }
# Installs the rule as the package does; returns once polkit applies it.
install_package_rule() {
    install -D -m 644 "$QM_REPO/packaging/50-quillmere.rules" /usr/share/polkit-1/rules.d/50-quillmere.rules
    local pid deadline=$((SECONDS + 60))
    pid=$(session_pid)
    until [ "$(pk_decision org.freedesktop.udisks2.open-device "$pid")" = yes ]; do
        ((SECONDS < deadline)) || { echo "polkit did not take up the package's rule" >&2; return 1; }
        sleep 0.5
    done
}
