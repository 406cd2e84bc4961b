#!/usr/bin/env bash
# Runs the browser suite against one relay binary:  tests/browser/run.sh PATH-TO-dicomweb-relay
# Needs node and npm, Debian's chromium (/usr/bin/chromium, or CHROMIUM=path), certutil
# (libnss3-tools: the test CA goes into an NSS database for Chromium) and the packages of
# the end-to-end suite (python3, openssl, nginx, orthanc, orthanc-dicomweb).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 PATH-TO-dicomweb-relay" >&2
  exit 2
fi
binary=$(realpath "$1")
cd "$(dirname "$0")"
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "no Chromium at ${CHROMIUM:-/usr/bin/chromium}: apt-get install chromium" >&2
  exit 1
fi
# Installed on the first run, and again when the lock file is newer than what was installed.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
# Every wait inside is bounded; this is the last resort.
RELAY_BINARY="$binary" exec timeout --kill-after=10 600 node --test relay.test.mjs
