#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over src/ with the compile database of a configured build tree.
#   scripts/tidy/run.sh BUILD_DIR [JOBS]
# Fails on every finding in this project's files. A finding whose location is in an installed
# header (/usr/...) is an analyzer path through third-party code (Boost.Asio) that no comment
# at our call site can silence: it is shown, and does not fail the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
jobs=${2:-$(nproc)}
log=$build/clang-tidy.log

# clang-tidy 14 reads g++ 12's libstdc++, whose <source_location> needs a newer clang (see the
# header), and does not know g++'s own include directory, where <backtrace.h> lives; searched
# last, so clang's own intrinsics headers still win.
extra=(-extra-arg=-include"$PWD/scripts/tidy/source_location.h"
       -extra-arg=-idirafter"$(g++ -print-file-name=include)")

start=$(date +%s)
rc=0
run-clang-tidy -quiet -p "$build" -j "$jobs" "${extra[@]}" "$PWD/src/" >"$log" 2>&1 || rc=$?
elapsed=$(( $(date +%s) - start ))

plain=$(sed 's/\x1b\[[0-9;]*m//g' "$log")
diagnostics=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning): ' <<<"$plain" | sort -u || true)
ours=$(grep -v -E '^/usr/' <<<"$diagnostics" || true)
theirs=$(grep -E '^/usr/' <<<"$diagnostics" || true)

if [ -n "$theirs" ]; then
  echo "clang-tidy: not counted, located in third-party headers:"
  sed 's/^/  /' <<<"$theirs"
fi
if [ -n "$ours" ]; then
  # The findings with their notes and source lines, without the counts of suppressed warnings.
  grep -v -E '^[0-9]+ warnings( and [0-9]+ errors?)? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^clang-tidy-[0-9]+ ' <<<"$plain" >&2
  echo "clang-tidy: $(wc -l <<<"$ours") finding(s) in src/ (${elapsed}s; full log: $log)" >&2
  exit 1
fi
if [ "$rc" -ne 0 ] && [ -z "$theirs" ]; then
  echo "clang-tidy failed without a finding (full log: $log)" >&2
  tail -n 40 <<<"$plain" >&2
  exit 1
fi
echo "clang-tidy: no findings in src/ (${elapsed}s, -j $jobs)"
