#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), builds the service and starts it.
#
#   bash scripts/run.sh                  the demo: the service in front of a local DICOM store
#                                        with sample studies (scripts/demo/demo.py), no Google
#                                        Cloud project needed
#   bash scripts/run.sh --config FILE    the service on your own configuration, FILE being a
#                                        config.yaml (config/config.example.yaml explains it)
#
# Demo settings (environment): RELAY_PORT (8080), RELAY_STATE_DIR (.state in the repository),
# RELAY_EXTRA_ORIGINS (comma-separated origins added to allowed_origins).
#
# With --config the service runs in the directory that holds FILE, or in its parent when that
# directory is named "config": the place the service looks for config/config.yaml or
# config.yaml itself, and the base of relative paths in the file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="$root/build/release/dicomweb-relay"

usage() {
  sed -n '2,15s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

config=""
while [ $# -gt 0 ]; do
  case "$1" in
    --config) [ $# -ge 2 ] || usage; config="$2"; shift 2 ;;
    --config=*) config="${1#--config=}"; shift ;;
    -h|--help) usage ;;
    *) echo "run.sh: unknown argument: $1" >&2; usage ;;
  esac
done

# The working directory for FILE, checked before anything is installed or built.
workdir=""
if [ -n "$config" ]; then
  if [ ! -f "$config" ] || [ ! -r "$config" ]; then
    echo "run.sh: no readable file $config" >&2
    exit 1
  fi
  file="$(realpath -s "$config")"
  dir="$(dirname "$file")"
  if [ "$(basename "$file")" != config.yaml ]; then
    echo "run.sh: name the file config.yaml (the service finds its configuration by that name)" >&2
    exit 1
  fi
  workdir="$dir"
  if [ "$(basename "$dir")" = config ]; then workdir="$(dirname "$dir")"; fi
  # The service reads the first of these that exists; it must be FILE.
  for d in "$workdir/config" "$workdir"; do
    for name in config.json config.toml config.yaml config.yml config.properties config.props \
                config.prop config.hcl config.tfvars config.dotenv config.env config.ini config; do
      candidate="$d/$name"
      if [ -e "$candidate" ] && [ ! -d "$candidate" ]; then
        if [ ! "$candidate" -ef "$file" ]; then
          echo "run.sh: the service would read $candidate instead of $file" >&2
          exit 1
        fi
        break 2
      fi
    done
  done
fi

if [ -n "$config" ]; then
  bash "$root/scripts/install-deps.sh" --build-only
else
  bash "$root/scripts/install-deps.sh" --demo
fi
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" --target dicomweb-relay -j "$(nproc)"

if [ -n "$config" ]; then
  echo "Starting dicomweb-relay in $workdir on $file" >&2
  cd "$workdir"
  exec "$binary"
fi
RELAY_BINARY="$binary" exec /usr/bin/python3 "$root/scripts/demo/demo.py"
