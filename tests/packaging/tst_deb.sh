#!/usr/bin/env bash
# The Debian package, built by dpkg-buildpackage as the README says: lintian
# finds nothing, the programs carry Debian's hardening and are stripped with
# their symbols in the -dbgsym package, every installed file is in it, and it
# depends on what the programs load at run time. Leaves the package in
# build/deb for the install check in a fresh Debian.
source "$(dirname "$0")/lib.sh"

OUT="$BUILD_DIR/deb"
started=$SECONDS
DEB=$(bash "$SOURCE_DIR/scripts/build-deb.sh" "$OUT") || fail "scripts/build-deb.sh"
note "dpkg-buildpackage took $((SECONDS - started)) s: $(basename "$DEB") ($(du -k "$DEB" | cut -f1) KiB)"
version=$(dpkg-deb -f "$DEB" Version)
arch=$(dpkg-deb -f "$DEB" Architecture)
DBGSYM="$OUT/quillmere-dbgsym_${version}_${arch}.deb"
CHANGES="$OUT/quillmere_${version}_${arch}.changes"
DSC="$OUT/quillmere_${version}.dsc"
[ -f "$DBGSYM" ] || fail "no -dbgsym package beside $(basename "$DEB")"
program_version=$("$BUILD_DIR/bin/quillmere-batch" --version | awk '{ print $2 }')
[ "$version" = "$program_version" ] || fail "debian/changelog says $version, the programs say $program_version"

# Lintian, pedantic and with its informational tags, finds nothing in the
# binary packages nor in the source; an override in debian/ says why where it
# must.
started=$SECONDS
status=0
lintian --pedantic -I --show-overrides "$DSC" "$CHANGES" >"$SCRATCH/lintian.log" 2>"$SCRATCH/lintian.err" || status=$?
grep -v "running with root privileges" "$SCRATCH/lintian.err" >&2 || true
[ "$status" -le 1 ] || fail "lintian could not check the package (exit $status)"
note "lintian took $((SECONDS - started)) s"
cat "$SCRATCH/lintian.log"
if grep -vE '^(O|N): ' "$SCRATCH/lintian.log" | grep -q .; then fail "lintian has findings"; fi

dpkg-deb -c "$DEB" | awk '{print $NF}' | sed 's#^\./##' >"$SCRATCH/contents"
for f in "${INSTALLED_FILES[@]}"; do
  grep -qxF "usr/$f" "$SCRATCH/contents" || grep -qxF "usr/$f.gz" "$SCRATCH/contents" ||
    fail "the package lacks /usr/$f"
done
# Nothing of the build tree or the test programs rides along.
if grep -E '(^|/)(tst_|bench_)|CMakeFiles' "$SCRATCH/contents"; then fail "build or test files in the package"; fi

# Every program: PIE, full RELRO with bind-now, the stack protector (which
# lintian does not look for; it checks the fortified calls), stripped of
# symbols and compiler notes, its debug symbols found by build id in the
# -dbgsym package.
dpkg-deb -x "$DEB" "$SCRATCH/root"
dpkg-deb -c "$DBGSYM" | awk '{print $NF}' >"$SCRATCH/dbgsym-contents"
for f in "${INSTALLED_FILES[@]}"; do
  case $f in bin/* | libexec/*) ;; *) continue ;; esac
  elf="$SCRATCH/root/usr/$f"
  readelf -d "$elf" >"$SCRATCH/dynamic"
  grep -qE 'FLAGS_1.*\bPIE\b' "$SCRATCH/dynamic" || fail "$f is not PIE"
  grep -qE '\(BIND_NOW\)|FLAGS.*\bNOW\b' "$SCRATCH/dynamic" || fail "$f is not linked with -z now"
  readelf -lW "$elf" | grep -q GNU_RELRO || fail "$f has no RELRO segment"
  readelf --dyn-syms -W "$elf" >"$SCRATCH/dynsyms"
  grep -q '__stack_chk_fail' "$SCRATCH/dynsyms" || fail "$f is built without the stack protector"
  readelf -SW "$elf" >"$SCRATCH/sections"
  if grep -qE '\.symtab|\.comment|\.debug_' "$SCRATCH/sections"; then fail "$f is not stripped"; fi
  id=$(readelf -nW "$elf" | sed -n 's/.*Build ID: *//p')
  grep -qF "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$SCRATCH/dbgsym-contents" ||
    fail "the -dbgsym package lacks the symbols of $f (build id $id)"
done
note "programs hardened and stripped, symbols in $(basename "$DBGSYM")"

field() { dpkg-deb -f "$DEB" "$1"; }
depends=$(field Depends)
note "Depends: $depends"
has_dep() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$1"; }
for pkg in udisks2 exfatprogs dosfstools dbus qt6-qpa-plugins libqt6core6 libqt6dbus6 libplist3 libxxhash0 libc6 \
           fonts-inter fonts-jetbrains-mono fonts-noto-color-emoji; do
  has_dep "$pkg" || fail "Depends lacks $pkg"
done
[ "$(field Suggests)" = apfsprogs ] || fail "Suggests is '$(field Suggests)', not apfsprogs"

# Every QML module the window imports comes from a package the .deb depends on.
QML_DIR=$(qtpaths6 --query QT_INSTALL_QML 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/qml)
if [ -d "$SOURCE_DIR/src/ui" ]; then
  mapfile -t modules < <(grep -rhoE '^\s*import\s+Qt[A-Za-z.]*' "$SOURCE_DIR/src/ui" --include='*.qml' |
                         awk '{print $2}' | sort -u)
  for m in "${modules[@]}"; do
    qmldir="$QML_DIR/${m//.//}/qmldir"
    owner=$(dpkg -S "$qmldir" 2>/dev/null | cut -d: -f1) || fail "no Debian package ships QML module $m"
    has_dep "$owner" || fail "QML module $m needs $owner, which Depends lacks"
  done
  note "QML modules covered: ${modules[*]:-none}"
fi
# Fonts the window loads by path are shipped by packages in Depends.
if [ -f "$SOURCE_DIR/src/ui/Fonts.cpp" ]; then
  while read -r dir; do
    owners=$(dpkg -S "$dir" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/^ *//') || fail "no package ships $dir"
    covered=0
    for owner in $owners; do has_dep "$owner" && covered=1; done
    [ "$covered" -eq 1 ] || fail "fonts in $dir come from $owners, none of which Depends names"
  done < <(grep -oE '"/usr/share/fonts/[^"]+"' "$SOURCE_DIR/src/ui/Fonts.cpp" | tr -d '"' | sort -u)
fi
