#!/usr/bin/env bash
# The Debian package built by CPack holds every installed file under /usr and
# depends on what the program loads at run time.
source "$(dirname "$0")/lib.sh"

cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$SCRATCH/out" >"$SCRATCH/cpack.log" 2>&1 ||
  { cat "$SCRATCH/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$SCRATCH"/out/quillmere_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no quillmere_*.deb"
DEB=${debs[0]}
note "built $(basename "$DEB") ($(du -k "$DEB" | cut -f1) KiB)"

dpkg-deb -c "$DEB" | awk '{print $NF}' | sed 's#^\./##' >"$SCRATCH/contents"
for f in "${INSTALLED_FILES[@]}"; do
  grep -qxF "usr/$f" "$SCRATCH/contents" || fail "the package lacks /usr/$f"
done
# Nothing of the build tree or the test programs rides along.
if grep -E '(^|/)(tst_|bench_)|CMakeFiles' "$SCRATCH/contents"; then fail "build or test files in the package"; fi

field() { dpkg-deb -f "$DEB" "$1"; }
depends=$(field Depends)
note "Depends: $depends"
has_dep() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$1"; }
for pkg in udisks2 exfatprogs dosfstools dbus qt6-qpa-plugins libqt6core6 libqt6dbus6 libplist3 \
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
