#!/usr/bin/env bash
# The price of viewer sign-in: the 5 KB search through a relay with auth.mode none and one with
# auth.mode oidc and a cached token, side by side in one run, on loopback.
#
#   bash bench/signin/run.sh [--quick]
#
# Builds the release binary and writes the "Sign-in" section of bench/RESULTS.md. --quick: one
# repetition of 3 s per cell (about 1 minute); the full run makes three of 10 s (about 3 minutes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

bash "$repo/scripts/install-deps.sh"
build="$repo/build/release"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${RELAY_BUILD_JOBS:-$(nproc)}" --target dicomweb-relay \
  signin_verify_bench

exec /usr/bin/python3 "$here/signin.py" --binary "$build/dicomweb-relay" --repo "$repo" \
  --verify-bench "$build/bench/signin_verify_bench" \
  --out "${RESULTS:-$repo/bench/RESULTS.md}" "$@"
