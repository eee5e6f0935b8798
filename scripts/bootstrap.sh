#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine (run as root).
# Idempotent: a second run only checks and returns.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
crt_prefix=${CORVELLIAN_CRT_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/corvellian-updater/crt}
log() { printf 'bootstrap: %s\n' "$*"; }

apt_packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-svg-dev libqt6svg6 libgl-dev
  libudev-dev udev umockdev libumockdev-dev gir1.2-umockdev-1.0
  libssl-dev libgtest-dev libgmock-dev libzip-dev libsodium-dev minisign
  xvfb xauth dpkg-dev clang libclang-rt-14-dev clang-format
  python3-boto3
  openssl
  lintian desktop-file-utils appstream file
  qt6-tools-dev qt6-l10n-tools libxcb1-dev x11-utils dbus
)
# The machine image may bring its own Node.js; Debian's npm conflicts with it.
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# deb-src entries for the archive this machine already uses, so the CRT source comes from it.
src_list=/etc/apt/sources.list.d/corvellian-deb-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$src_list" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' | as_root tee "${src_list%.sources}.list" >/dev/null
    touch "$src_list"
  fi
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  log "apt-get update"
  as_root apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The AWS Common Runtime, built statically from Debian's aws-crt-python source package.
crt_libs=(aws-c-common s2n aws-c-cal aws-c-io aws-checksums aws-c-compression aws-c-http aws-c-sdkutils aws-c-auth)
stamp="$crt_prefix/.complete"
if [ -f "$stamp" ]; then
  log "CRT already built in $crt_prefix"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  log "fetching aws-crt-python source"
  (cd "$work" && apt-get source -q --download-only aws-crt-python >/dev/null && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  crt_src="$work/src/crt"
  [ -d "$crt_src/aws-c-common" ] || { echo "bootstrap: no crt/ in the aws-crt-python source" >&2; exit 1; }
  crypto_so=$(find /usr/lib -name 'libcrypto.so' | head -n1)
  [ -n "$crypto_so" ] || { echo "bootstrap: libcrypto.so not found (libssl-dev)" >&2; exit 1; }
  mkdir -p "$crt_prefix"
  for lib in "${crt_libs[@]}"; do
    extra=()
    case $lib in
      s2n) extra=(-Dcrypto_LIBRARY="$crypto_so" -Dcrypto_INCLUDE_DIR=/usr/include -DUNSAFE_TREAT_WARNINGS_AS_ERRORS=OFF -DS2N_NO_PQ=ON) ;;
      aws-c-cal) extra=(-DUSE_OPENSSL=ON) ;;
    esac
    d="$crt_src/$lib"; [ -d "$d" ] || d="$crt_src/${lib}-tls"
    log "building $lib"
    cmake -S "$d" -B "$work/build/$lib" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX="$crt_prefix" -DCMAKE_PREFIX_PATH="$crt_prefix" \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      "${extra[@]}" >"$work/$lib.log" 2>&1 || { cat "$work/$lib.log"; exit 1; }
    cmake --build "$work/build/$lib" --target install >>"$work/$lib.log" 2>&1 || { tail -50 "$work/$lib.log"; exit 1; }
  done
  touch "$stamp"
  log "CRT installed in $crt_prefix"
fi

# npm test dependencies (s3rver), pinned by the committed lockfile.
if [ -f "$here/package-lock.json" ]; then
  if [ ! -d "$here/node_modules/s3rver" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    log "npm ci"
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

log "ready"
