#!/usr/bin/env bash
# The store URL rewrite under load: the service with the rewrite on and off, and the nginx
# anchor, side by side on the same fixtures, on loopback.
#
#   bash bench/store_urls/run.sh [--quick]
#
# Builds the release binary and prints a Markdown table (also written to
# bench/store_urls/last-run.md).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BUILD:-$repo/build/release}"
if [ -z "${BINARY:-}" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 --target dicomweb-relay
fi
exec /usr/bin/python3 "$here/store_urls.py" --binary "${BINARY:-$build/dicomweb-relay}" \
  --out "$here/last-run.md" "$@"
