#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the service.
#   install-deps.sh               everything (build, tests, benchmarks)
#   install-deps.sh --build-only  the build alone
#   install-deps.sh --demo        the build and the local sample store of scripts/run.sh
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost1.81-dev libboost-stacktrace1.81-dev
  libcurl4-openssl-dev libssl-dev libnghttp2-dev zlib1g-dev
  libyaml-cpp-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PACKAGES=(
  openssl curl nginx nghttp2-client wrk gnuplot-nox
  orthanc orthanc-dicomweb python3 python3-yaml python3-prometheus-client chromium libnss3-tools
  clang-tidy
)
# The demo's local store: Orthanc behind nginx, certificates from openssl, driven by python3.
DEMO_PACKAGES=(openssl curl nginx orthanc orthanc-dicomweb python3)

want=("${BUILD_PACKAGES[@]}")
if [ "${1:-}" = "--demo" ]; then
  want+=("${DEMO_PACKAGES[@]}")
elif [ "${1:-}" != "--build-only" ]; then
  want+=("${TEST_PACKAGES[@]}")
  # The browser test needs node and npm; a machine may already have them from elsewhere.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    want+=(nodejs npm)
  fi
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

echo "Installing: ${missing[*]}" >&2
# Package scripts must not start system services (nginx, Orthanc) on this machine:
# the tests start their own instances on loopback.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 755 "$policy"
  created_policy=1
fi
cleanup() { if [ $created_policy -eq 1 ]; then "${SUDO[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
