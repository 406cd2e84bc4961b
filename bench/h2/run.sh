#!/usr/bin/env bash
# TLS and HTTP/2 towards the viewer: a study load and small-reply requests/s through
# dicomweb-relay and through nginx configured the same way, side by side, on loopback.
#
#   bash bench/h2/run.sh [--reps N] [--seconds S] [--keep] [--no-profile]
#
# Builds the release binary, runs the cells (about 3 minutes) and writes the "HTTP/2 towards
# the viewer" section of bench/RESULTS.md, leaving the rest of the file alone.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

bash "$repo/scripts/install-deps.sh"
build="$repo/build/release"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-4}" --target dicomweb-relay

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Bounded: the cells bound themselves; this bounds the whole.
exec timeout --signal=INT --kill-after=30 600 /usr/bin/python3 "$here/h2.py" \
  --binary "$build/dicomweb-relay" --repo "$repo" --out "${RESULTS:-$repo/bench/RESULTS.md}" "$@"
