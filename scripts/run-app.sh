#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it against a demo environment: an emulated
# Corvellian on firmware 1.7, a local s3rver with a small catalog and the flashing-tool stand-in
# as "nrfutil" (scripts/demo.py). Closing the app stops all of it.
# Without a display it runs under Xvfb, drives the windows itself (check, Update, new version,
# developer-mode panel) and writes screenshots to build/demo-shots (or $CORVELLIAN_DEMO_SHOTS).
# To run the app for real instead, see "Running it for real" in the README.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/bootstrap.sh"

build=${CORVELLIAN_BUILD_DIR:-$root/build}
# The emulator and the stand-in are test support, so the tests are configured too.
cmake -S "$root" -B "$build" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" -DCORVELLIAN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target corvellian-updater corvellian-device-emulator nrfutil-standin \
  corvellian-demo-autopilot

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec python3 "$root/scripts/demo.py" --build "$build"
fi
shots=${CORVELLIAN_DEMO_SHOTS:-$build/demo-shots}
echo "run-app: no display, running the demo under Xvfb; screenshots go to $shots"
exec xvfb-run -a -s "-screen 0 1280x800x24" python3 "$root/scripts/demo.py" --build "$build" --autopilot "$shots"
