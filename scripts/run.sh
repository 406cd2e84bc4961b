#!/usr/bin/env bash
# Installs what is missing, builds and starts the service in the current directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --build-only
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" --target dicomweb-relay -j "$(nproc)"
exec "$root/build/release/dicomweb-relay"
