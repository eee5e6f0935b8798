#!/bin/sh
# Configures the app with the qt device backend where pkg-config cannot see libudev, builds that
# backend's library and checks that the program's link line names no libudev. First makes sure the
# hiding works: the udev backend must fail to configure in the same environment. The suite's own
# build compiles every other source of the app already (and the qt backend with warnings as
# errors); compiling them all again here cost minutes of CI and showed nothing new.
# Usage: test_build_without_udev.sh <source dir> <work dir> <CRT prefix> [cmake] [ccache]
set -eu
src=$1 work=$2 crt=$3 cmake=${4:-cmake} ccache=${5:-}

for tool in ninja pkg-config; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

# Every module pkg-config knows except libudev, so the other libraries the app asks pkg-config
# for (libzip) are still found.
visible="$work/pkgconfig-without-udev"
rm -rf "$visible"
mkdir -p "$visible"
for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
    for pc in "$dir"/*.pc; do
        [ -e "$pc" ] || continue
        name=$(basename "$pc")
        if [ "$name" != libudev.pc ] && [ ! -e "$visible/$name" ]; then
            ln -s "$pc" "$visible/$name"
        fi
    done
done
PKG_CONFIG_LIBDIR="$visible"
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
if pkg-config --exists libudev; then
    echo "FAIL: libudev is still visible to pkg-config"
    exit 1
fi

launcher=""
if [ -n "$ccache" ]; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=$ccache -DCMAKE_C_COMPILER_LAUNCHER=$ccache"
fi
# No optimisation and no debug info: only whether it builds matters here.
common="-G Ninja -DCORVELLIAN_BUILD_TESTS=OFF -DCORVELLIAN_WERROR=ON -DCORVELLIAN_CRT_PREFIX=$crt
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 $launcher"

rm -rf "$work/udev"
# shellcheck disable=SC2086 # $common and $launcher are lists of arguments
if "$cmake" -S "$src" -B "$work/udev" $common -DCORVELLIAN_DEVICE_BACKEND=udev >"$work/udev.log" 2>&1; then
    echo "FAIL: the udev backend configured although libudev is hidden"
    exit 1
fi
grep -q libudev "$work/udev.log" || { echo "FAIL: the udev configure failed for another reason:"; tail -20 "$work/udev.log"; exit 1; }

# Kept between runs, so a second run is quick.
# shellcheck disable=SC2086
"$cmake" -S "$src" -B "$work/qt" $common -DCORVELLIAN_DEVICE_BACKEND=qt
nice "$cmake" --build "$work/qt" --target device_qt

if grep -q '^UDEV_FOUND:INTERNAL=1' "$work/qt/CMakeCache.txt"; then
    echo "FAIL: the configure found libudev"
    exit 1
fi
# The last command ninja would run for the program is its link.
link=$(ninja -C "$work/qt" -t commands src/app/corvellian-updater | tail -n 1)
case $link in
*"-o src/app/corvellian-updater "*) ;;
*) echo "FAIL: no link command for the program: $link"; exit 1 ;;
esac
if printf '%s\n' "$link" | grep -Eq 'libudev|-ludev|device_udev'; then
    echo "FAIL: the program would link libudev: $link"
    exit 1
fi
echo "PASS: the app configures with the qt backend without libudev, and links none"
