# Sourced by the bed and its scenarios: the system tools they need (depmod,
# modprobe, cryptsetup) live in /usr/sbin or /sbin, which a normal user's PATH
# on Debian leaves out.
for d in /usr/sbin /sbin; do
    case ":$PATH:" in *":$d:"*) ;; *) PATH="$PATH:$d" ;; esac
done
export PATH
