#!/usr/bin/env bash
# The installed bash completion of quillmere-batch, found where bash-completion
# looks, offers its options, the filesystems, the external disks of the
# simulated bay not already named, and folders for --source.
source "$(dirname "$0")/lib.sh"

STAGE="$SCRATCH/stage"
stage_install "$STAGE"
[ -f "$STAGE/share/bash-completion/completions/quillmere-batch" ] || fail "the completion is not installed"
BAY="$SCRATCH/bay"
clean_env "$STAGE/bin/quillmere-bay" create "$BAY" --empty >/dev/null
a=$(clean_env "$STAGE/bin/quillmere-bay" add "$BAY" --media "Stick A" --size 8G)
b=$(clean_env "$STAGE/bin/quillmere-bay" add "$BAY" --media "Stick B" --size 64G --volume OLD --fs exfat)
clean_env "$STAGE/bin/quillmere-bay" add "$BAY" --media "Inside" --size 256G --internal >/dev/null
mkdir -p "$SCRATCH/home" "$SCRATCH/cwd/talks" "$SCRATCH/cwd/tapes"
touch "$SCRATCH/cwd/talk.txt"

offers() {
  (cd "$SCRATCH/cwd" &&
     clean_env PATH="$STAGE/bin:/usr/bin:/bin" XDG_DATA_DIRS="$STAGE/share:/usr/share" QUILLMERE_BAY="$BAY" \
       bash "$(dirname "$0")/complete.sh" "$1") | tr '\n' ' ' | sed 's/ $//'
}
help_options=$(clean_env "$STAGE/bin/quillmere-batch" --help | grep -oE -- '--[a-z][a-z-]*' | LC_ALL=C sort -u | tr '\n' ' ')

# line typed before Tab | what Tab offers
cases=(
  "quillmere-batch --|$(sed 's/ $//' <<<"$help_options")"
  "quillmere-batch --fil|--filesystem"
  "quillmere-batch --m|--max-size --min-size"
  "quillmere-batch --filesystem |exFAT fat32 apfs hfsPlus"
  "quillmere-batch --filesystem h|hfsPlus"
  "quillmere-batch --disk |$a $b"
  "quillmere-batch --source x --disk $a --disk |$b"
  "quillmere-batch --source |talks tapes"
  "quillmere-batch --source ta|talks tapes"
  "quillmere-batch --label |"
)
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  got=$(offers "$line")
  [ "$got" = "$want" ] || fail "'$line<Tab>' offers '$got', not '$want'"
  note "'$line<Tab>': $got"
done
grep -q -- '--time-scale' <<<"$help_options" && fail "--help names the tests' own --time-scale"
true
