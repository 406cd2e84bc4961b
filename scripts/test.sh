#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: on the release build and on a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== release build (RelWithDebInfo)"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON
echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=address -DRELAY_WERROR=ON -DRELAY_BENCH=OFF
