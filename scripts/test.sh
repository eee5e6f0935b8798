#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs the whole suite.
# Usage: scripts/test.sh [address|thread]   (a sanitizer build goes to build-<name>)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/bootstrap.sh"
sanitize=${1:-}
dir="$root/build-tests${sanitize:+-$sanitize}"
# What failed is also written to test-results.txt, which CI prints at the very end of its output.
results="$dir/test-results.txt"
rm -f "$results"
configure_and_build "$dir" -DCORVELLIAN_WERROR=ON -DCORVELLIAN_SANITIZE="$sanitize"
cd "$dir"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
if [ "$sanitize" = address ]; then
  # Every program that makes a store client (the app itself, run by the command-line roads and
  # benchmarks) keeps the CRT's one-time state to the end by design: see tests/catalog/lsan.supp.
  # Tests that set their own LSAN_OPTIONS keep theirs.
  export LSAN_OPTIONS="suppressions=$root/tests/catalog/lsan.supp:fast_unwind_on_malloc=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
if [ "$sanitize" = thread ]; then
  # Qt, GLib, libudev and umockdev are not instrumented and lock in ways TSan cannot see (Qt 6 uses
  # futexes): accesses the interceptors see from inside them are ignored, so reports are about
  # memory our instrumented code touches. The few hand-offs that still show are in tests/tsan.supp.
  export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
  # GCC 12's libtsan breaks the parent's own locking after QProcess's vfork-style clone: see
  # tests/tsan_clone.c.
  cc -O2 -shared -fPIC "$root/tests/tsan_clone.c" -o "$dir/tsan_clone.so" -ldl
  export LD_PRELOAD="$dir/tsan_clone.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi
if ctest --output-on-failure --timeout 300 -j "$(nproc)"; then
  exit 0
fi
failed_tests() { sed -e 's/^[0-9]*://' Testing/Temporary/LastTestsFailed.log 2>/dev/null | tr '\n' ' ' || true; }
failed=$(failed_tests)
# A test that fails once and passes alone is still named: it is a race to find, not a pass to
# forget. Only a test that fails twice fails the run.
echo "test.sh: running the failed tests once more, alone"
if ctest --output-on-failure --timeout 300 --rerun-failed; then
  printf 'failed once, passed when run again (%s): %s\n' "${sanitize:-plain}" "$failed" | tee -a "$results"
  exit 0
fi
printf 'FAILED (%s): %s\n' "${sanitize:-plain}" "$(failed_tests)" | tee -a "$results"
exit 1
