#!/usr/bin/env bash
# Compares dicomweb-relay with a plain nginx reverse proxy under the same load, on loopback.
#
#   bash bench/compare/run.sh [--quick] [--keep] [--only FIXTURE[,FIXTURE]] [--metrics-cost]
#
# Builds the release binary, runs the comparison and writes bench/RESULTS.md and
# bench/results.png. --quick: one repetition of 3 s per cell (about 4 minutes); the full run
# makes three repetitions of 10 s (about 25 minutes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

bash "$repo/scripts/install-deps.sh"
build="$repo/build/release"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target dicomweb-relay

# 10,000 idle connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

exec /usr/bin/python3 "$here/compare.py" --binary "$build/dicomweb-relay" --repo "$repo" \
  --out "${RESULTS:-$repo/bench/RESULTS.md}" "$@"
