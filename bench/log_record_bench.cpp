// Cost of one log record, and proof that a record allocates nothing once the logger is warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/error.h"
#include "logger/logger.h"

namespace {

// Allocations made by the current thread; counted by the replaced operator new below.
thread_local uint64_t allocations = 0;

}  // namespace

// Out of line, so that the compiler does not pair an inlined malloc with a free it did not see.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using relay::log::Duration;
using relay::log::Err;
using relay::log::Int;
using relay::log::Level;
using relay::log::Logger;
using relay::log::Text;

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY)) {}
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  ~DevNull() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

using LogCall = void (Logger::*)(std::string_view, relay::log::Fields, std::source_location) const;

// An access record as the request log writes it, with an error field besides, made through the
// level's own call as the service makes it.
template <LogCall kCall>
void WriteAccessRecord(const Logger& logger, const relay::Error& error) {
  (logger.*kCall)("API Request",
                  {Text("method", "GET"), Text("path", "/dicomWeb/studies/1.2.840.113619/series"),
                   Text("ip", "192.0.2.10"), Text("user-agent", "Mozilla/5.0 (X11; Linux x86_64)"),
                   Int("status", 200), Int("bytes", 48213),
                   Duration("latency", std::chrono::microseconds(1834)), Err(error)},
                  std::source_location::current());
}

template <LogCall kCall>
void RunRecords(benchmark::State& state) {
  const DevNull out;
  const Logger logger(Level::kInfo, out.fd());
  const relay::Error error("failed to get access token: oauth2: cannot fetch token");
  // Warm up: the record buffer, the thread's converted second, the symbol reader.
  for (int i = 0; i < 16; ++i) WriteAccessRecord<kCall>(logger, error);
  const uint64_t before = allocations;
  for (auto _ : state) WriteAccessRecord<kCall>(logger, error);
  state.counters["allocs_per_record"] = benchmark::Counter(
      static_cast<double>(allocations - before), benchmark::Counter::kAvgIterations);
}

void BM_InfoRecord(benchmark::State& state) { RunRecords<&Logger::Info>(state); }
void BM_FilteredDebugRecord(benchmark::State& state) { RunRecords<&Logger::Debug>(state); }
void BM_ErrorRecordWithStackTrace(benchmark::State& state) { RunRecords<&Logger::Error>(state); }

BENCHMARK(BM_InfoRecord);
BENCHMARK(BM_InfoRecord)->Threads(8)->UseRealTime();
BENCHMARK(BM_FilteredDebugRecord);
BENCHMARK(BM_ErrorRecordWithStackTrace);

}  // namespace

BENCHMARK_MAIN();
