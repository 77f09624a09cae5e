#!/usr/bin/env bash
# Builds the Debian package from a clean build folder (default build-package/) and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-package}

scripts/setup.sh
# Debian's own compiler and linker flags, hardening included, as a package built by its tools
# would have them; the preprocessor's go with the compiler's, as CMake reads no CPPFLAGS.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS

rm -rf "$out"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPURGEWELL_TESTS=OFF
cmake --build "$out" --target package
deb=$(find "$out" -maxdepth 1 -name 'purgewell_*.deb' -print)
[ "$(printf '%s\n' "$deb" | wc -l)" -eq 1 ] && [ -n "$deb" ] || { echo "package: expected one package in $out" >&2; exit 1; }
echo "package: $deb"
