#!/usr/bin/env bash
# Streamed bodies: dicomweb-relay against a plain nginx reverse proxy on large replies, on
# loopback, and small replies before and after streaming, all in one run.
#
#   bash bench/streaming/run.sh [--before BINARY --before-rev REV] [--quick] [--keep]
#                               [--profile PREFIX]
#
# Builds the release binary, runs the cells (about 8 minutes; --quick about 2) and writes the
# "Streamed bodies" section of bench/RESULTS.md. --before: a build of the service from a commit
# before streaming, measured beside it (see bench/README.md for how to build one).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

bash "$repo/scripts/install-deps.sh"
build="$repo/build/release"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-4}" --target dicomweb-relay

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Bounded: the cells bound themselves; this bounds the whole.
exec timeout --signal=INT --kill-after=60 1500 /usr/bin/python3 "$here/streaming.py" \
  --binary "$build/dicomweb-relay" --repo "$repo" --out "${RESULTS:-$repo/bench/RESULTS.md}" "$@"
