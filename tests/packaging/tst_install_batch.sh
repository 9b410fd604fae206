#!/usr/bin/env bash
# The staged layout is complete, and quillmere-batch run from it prepares a
# bay's drives through the staged disk utility, not the build tree's.
source "$(dirname "$0")/lib.sh"

STAGE="$SCRATCH/stage"
stage_install "$STAGE"
for f in "${INSTALLED_FILES[@]}"; do
  [ -f "$STAGE/$f" ] || fail "cmake --install did not lay out $f"
done
for f in "${INSTALLED_FILES[@]}"; do
  case $f in share/*) continue ;; esac
  [ -x "$STAGE/$f" ] || fail "$f is not executable"
  if readelf -d "$STAGE/$f" | grep -E 'R(UN)?PATH' | grep -qF "$BUILD_DIR"; then
    fail "$f still searches the build tree for libraries"
  fi
done

# Every call of the staged disk utility leaves a line behind.
TOOL="$STAGE/libexec/quillmere"
mv "$TOOL/diskutil" "$TOOL/diskutil.real"
cat >"$TOOL/diskutil" <<WRAP
#!/bin/sh
echo "\$*" >>"$SCRATCH/diskutil-calls.log"
exec "$TOOL/diskutil.real" "\$@"
WRAP
chmod +x "$TOOL/diskutil"

mkdir -p "$SCRATCH/home" "$SCRATCH/source/docs"
printf 'hello\n' >"$SCRATCH/source/readme.txt"
head -c 200000 /dev/urandom >"$SCRATCH/source/docs/data.bin"
BAY="$SCRATCH/bay"
clean_env "$STAGE/bin/quillmere-bay" create "$BAY" --empty --erase-seconds 0.05 >/dev/null
disks=()
for size in 8G 16G; do
  id=$(clean_env "$STAGE/bin/quillmere-bay" add "$BAY" --media "Stick $size" --size "$size" --mount-delay 0.2)
  disks+=(--disk "$id")
done

set +e
clean_env QUILLMERE_BAY="$BAY" "$STAGE/bin/quillmere-batch" --source "$SCRATCH/source" \
  --label STAGED --filesystem fat32 "${disks[@]}" >"$SCRATCH/batch.log" 2>&1
status=$?
set -e
cat "$SCRATCH/batch.log"
[ "$status" -eq 0 ] || fail "staged quillmere-batch exited $status"
[ -s "$SCRATCH/diskutil-calls.log" ] || fail "the staged disk utility was never called"
grep -q '^eraseDisk ' "$SCRATCH/diskutil-calls.log" || fail "no erase went through the staged disk utility"

for ((i = 1; i < ${#disks[@]}; i += 2)); do
  id=${disks[$i]}
  where=$(clean_env "$STAGE/bin/quillmere-bay" where "$BAY" "$id")
  cmp -s "$where/readme.txt" "$SCRATCH/source/readme.txt" || fail "$id lacks readme.txt"
  cmp -s "$where/docs/data.bin" "$SCRATCH/source/docs/data.bin" || fail "$id lacks docs/data.bin"
done
note "staged install prepared $((${#disks[@]} / 2)) drives"
