#!/usr/bin/env bash
# Load on GET /health with wrk at 1, 64 and 256 connections: requests/s, p50 and p99.
#   bash bench/health/run.sh [BINARY] [SECONDS]
# The service writes its access records to /dev/null, so their cost is included.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
binary="$(realpath -m "${1:-$root/build/release/dicomweb-relay}")"
seconds="${2:-10}"
if [ ! -x "$binary" ]; then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build/release" --target dicomweb-relay
fi
command -v wrk >/dev/null || bash "$root/scripts/install-deps.sh"

work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
python3 - "$work" <<'PY'
import json, sys
d = sys.argv[1]
json.dump({"type": "service_account", "client_email": "bench@example.iam.gserviceaccount.com",
           "private_key": open(d + "/key.pem").read(), "token_uri": "https://127.0.0.1:1/token"},
          open(d + "/sa.json", "w"))
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/config"
printf 'server:\n  port: %s\ngoogle:\n  credentials_path: %s/sa.json\n' "$port" "$work" \
  > "$work/config/config.yaml"
(cd "$work" && exec "$binary" >/dev/null 2>"$work/stderr.log") &
pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

if ! curl -fs "http://127.0.0.1:$port/health" >/dev/null; then
  echo "the service did not start:" >&2; cat "$work/stderr.log" >&2; exit 1
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
echo "commit:  $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
printf '%-12s %12s %10s %10s\n' connections requests/s p50 p99
for c in 1 64 256; do
  threads=$(( c < 4 ? c : 4 ))
  out=$(wrk -t "$threads" -c "$c" -d "${seconds}s" --latency "http://127.0.0.1:$port/health")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-12s %12s %10s %10s\n' "$c" "$rps" "$p50" "$p99"
done
