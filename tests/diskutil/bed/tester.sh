# Sourced by the guest scripts: a normal user, "tester", and a polkit rule that
# grants it udisks' actions, as an active desktop session would without a
# password prompt.
add_tester() { useradd -m tester 2>/dev/null; }
grant_tester() {
    add_tester
    mkdir -p /etc/polkit-1/rules.d
    cat >/etc/polkit-1/rules.d/50-quillmere-test.rules <<'RULE'
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.udisks2.") == 0 && subject.user == "tester")
        return polkit.Result.YES;
});
RULE
    sleep 2 # polkitd reloads its rules on a change of the folder
}
# The build tree may sit where this user cannot enter (a folder made by mktemp
# is the caller's alone): the user runs a copy of its programs from /opt/qm.
copy_for_tester() { # copy_for_tester BUILD_DIR
    mkdir -p /opt/qm && cp -r "$1/bin" "$1/libexec" /opt/qm/
}
