#!/usr/bin/env bash
# Builds Quillmere and runs it on a simulated drive bay (created on first use).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the package install needs root. Started through sudo, install what is
# missing, then go on as the user who called it, so that no build tree or
# demonstration bay is left owned by root.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  bash scripts/deps.sh
  exec sudo -H -u "$SUDO_USER" -- bash "$0" "$@"
fi
bash scripts/build.sh

export QUILLMERE_BAY="${QUILLMERE_BAY:-${XDG_DATA_HOME:-$HOME/.local/share}/quillmere/demo-bay}"
BAY_TOOL=build/libexec/quillmere/quillmere-bay
if [ ! -f "$QUILLMERE_BAY/bay.json" ]; then
  mkdir -p "$(dirname "$QUILLMERE_BAY")"
  "$BAY_TOOL" create "$QUILLMERE_BAY"
fi
# Sticks ejected by an earlier demonstration go back into the bay.
"$BAY_TOOL" list "$QUILLMERE_BAY" | awk '/^disk[0-9]+ .*\[unplugged\]/ {print $1}' |
  while read -r id; do "$BAY_TOOL" plug "$QUILLMERE_BAY" "$id" >/dev/null; done
echo "Simulated drive bay: $QUILLMERE_BAY"
"$BAY_TOOL" list "$QUILLMERE_BAY"

if [ -x build/bin/quillmere ]; then
  exec build/bin/quillmere "$@"
fi

# Until the window exists, the headless runner prepares the bay's sticks from
# a small demonstration folder.
DEMO_SRC="$(dirname "$QUILLMERE_BAY")/demo-source"
if [ ! -d "$DEMO_SRC" ]; then
  mkdir -p "$DEMO_SRC/slides" "$DEMO_SRC/.git"
  printf 'Welcome to the workshop.\n' > "$DEMO_SRC/README.txt"
  head -c 3000000 /dev/urandom > "$DEMO_SRC/slides/day1.pdf"
  head -c 1500000 /dev/urandom > "$DEMO_SRC/slides/day2.pdf"
  printf 'hidden\n' > "$DEMO_SRC/.git/config"
fi
disks=()
while read -r id; do disks+=(--disk "$id"); done < <("$BAY_TOOL" list "$QUILLMERE_BAY" --ids --max-bytes 137438953471)
exec build/bin/quillmere-batch --source "$DEMO_SRC" --label WORKSHOP --filesystem exFAT "${disks[@]}" "$@"
