#!/usr/bin/env bash
# Installs what is missing, then:
#   1. static checks over src/: the coroutine-lambda check and clang-tidy (.clang-tidy);
#   2. the release build and every test;
#   3. a build with AddressSanitizer and UndefinedBehaviorSanitizer and every test;
#   4. a build with ThreadSanitizer and the tests that run threads (TSAN_TESTS below and the
#      black-box tests, whose relay binary is the instrumented one).
# The output ends with ctest's summary of the last run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

run_suite() {
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== static checks: coroutine lambdas, clang-tidy"
python3 scripts/check_coroutine_lambdas.py --self-test
python3 scripts/check_coroutine_lambdas.py src tests
# clang-tidy reads the compile database of the release build; configuring is enough.
configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON
bash scripts/tidy/run.sh build/release "$jobs"

echo "== release build (RelWithDebInfo)"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON

echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=address -DRELAY_WERROR=ON -DRELAY_BENCH=OFF

echo "== thread sanitizer build (TSan): the tests that run threads"
# Unit tests whose code runs on more than one thread: the server and its io_contexts, the HTTPS
# transport and pools (curl's engine thread, nginx peers), the token cache and the clients
# sharing it, the executable runner, the logger's shared output, the pooled routing state, the
# streamed bodies between engines and consumers, and calls run on another io_context than their
# caller's.
TSAN_TESTS='^(IoThreads|Registry|ServerTest|ServerContexts|CallContext|CurlTransport[A-Za-z0-9]*|H2ConnectionTest|TokenCache|TokenRefresher|GoogleClient|NewGoogleClient|MetadataSource|ExecutableSource|Logger|LoggerTest|WriteFullyTest|BufferPoolTest|RoutingStatePool|Process|BodyStreamTest|StreamedBodyTest|Engines/StreamedReplyTest|Engines/StreamedUploadTest|CallPlacement|Engines/SpreadCallsTest)\.'
# RelWithDebInfo: the tests run several times faster than on a Debug build.
tsan_dir=build/tsan
configure "$tsan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_SANITIZE=thread -DRELAY_WERROR=ON \
  -DRELAY_BENCH=OFF
cmake --build "$tsan_dir" -j "$jobs"
# Reports go to files: a relay binary started by a black-box test writes its standard error
# where the test put it, which not every test reads.
tsan_reports=$PWD/$tsan_dir/tsan-reports
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp log_path=$tsan_reports/report"
tsan_status=0
ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" --timeout 600 -LE blackbox -R "$TSAN_TESTS" ||
  tsan_status=$?
ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" --timeout 600 -L blackbox || tsan_status=$?
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report* >&2
  echo "ThreadSanitizer reported (files in $tsan_reports)" >&2
  exit 1
fi
exit "$tsan_status"
