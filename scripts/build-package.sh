#!/usr/bin/env bash
# Builds the Debian package: a Release build for prefix /usr in build-package/, then cpack.
# Prints the path of the .deb; install it with: sudo apt install ./build-package/corvellian-updater_*.deb
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/bootstrap.sh"

build=${CORVELLIAN_PACKAGE_BUILD_DIR:-$root/build-package}
# Debian's hardening flags (stack protector, fortify, relro and bind-now), as a Debian build
# would use them; CMake reads no CPPFLAGS, so the preprocessor's go with the compilers'.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
export LDFLAGS=$(dpkg-buildflags --get LDFLAGS)

cmake -S "$root" -B "$build" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCORVELLIAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/corvellian-updater_*.deb
(cd "$build" && cpack -G DEB -B "$build" >/dev/null)
ls "$build"/corvellian-updater_*.deb
