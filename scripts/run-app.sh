#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/bootstrap.sh"
configure_and_build "$root/build" -DCORVELLIAN_BUILD_TESTS=OFF
exec "$root/build/src/app/corvellian-updater"
