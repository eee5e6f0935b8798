# Sourced by the scripts: one place for the paths they share.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
crt_prefix=${CORVELLIAN_CRT_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/corvellian-updater/crt}

configure_and_build() { # build-dir [extra cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" "$@" >/dev/null
  cmake --build "$dir"
}
