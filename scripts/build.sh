#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Ninja, because with Make every build of the QML module regenerated and
# recompiled all of it, even with nothing changed. A tree configured for
# another generator is configured afresh; the VM cache beside it is kept.
if [ -f build/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
if [ ! -f build/build.ninja ]; then
  launcher=()
  # Several checkouts side by side share one compiler cache where ccache exists.
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
# Once configured, the build itself configures again when a CMakeLists changes.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
fi
cmake --build build -j"$(nproc)"
