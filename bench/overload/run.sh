#!/usr/bin/env bash
# Runs the floods of flood.py against one relay binary, each against a fresh process with a
# descriptor limit of 4096, and prints one JSON line per flood. Bounded: about 2 minutes plus
# the soak (SOAK_SECONDS, default 150).
#   bash bench/overload/run.sh path/to/dicomweb-relay label
set -euo pipefail
binary=$(realpath "$1")
label=$2
here=$(cd "$(dirname "$0")" && pwd)
soak=${SOAK_SECONDS:-150}

start_relay() {  # extra server lines as $1; sets PORT and PID
  work=$(mktemp -d /tmp/relay-overload-XXXXXX)
  mkdir -p "$work/config"
  printf 'server:\n  port: 0\n%blog_level: error\ngoogle:\n  project_id: p\n  location: l\n  dataset: d\n  dicom_store: s\n  credentials_source: metadata\n' \
    "$1" >"$work/config/config.yaml"
  (cd "$work" && ulimit -n 4096 && GCE_METADATA_HOST=127.0.0.1:1 LOG_LEVEL=info \
    exec "$binary" >"$work/out.log" 2>"$work/err.log") &
  PID=$!
  for _ in $(seq 50); do
    PORT=$(grep -o '"port":[0-9]*' "$work/out.log" 2>/dev/null | head -1 | cut -d: -f2 || true)
    [[ -n "$PORT" ]] && break
    sleep 0.1
  done
}

stop_relay() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  rm -rf "$work"
}

run() {  # name, server lines, flood arguments...
  local name=$1 lines=$2
  shift 2
  start_relay "$lines"
  sleep 0.5
  printf '{"binary":"%s","flood":"%s",' "$label" "$name"
  python3 "$here/flood.py" --port "$PORT" --pid "$PID" "$@" | sed 's/^{//'
  stop_relay
}

run idle-5000 "" idle --count 5000 --hold 10
run header-1500x1MiB "" header --count 1500 --size 1048576 --hold 10
run header-1500x1MiB-guard "  memory_limit_bytes: 268435456\n  header_memory_bytes: 1073741824\n" \
  header --count 1500 --size 1048576 --hold 10
run soak "" soak --seconds "$soak" --workers 8
