#!/usr/bin/env bash
# Runs the end-to-end suite against one relay binary:  tests/e2e/run.sh PATH-TO-dicomweb-relay
# Needs Debian's python3, openssl, nginx, orthanc and orthanc-dicomweb (scripts/install-deps.sh).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 PATH-TO-dicomweb-relay [unittest options]" >&2
  exit 2
fi
binary=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
# Bounded as a whole as well: every wait inside is bounded, this is the last resort.
exec timeout --kill-after=10 600 /usr/bin/python3 "$here/test_dicomweb.py" --relay "$binary" "$@"
