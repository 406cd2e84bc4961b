#include "server/overload_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "logger/plain_stderr.h"
#include "server/server_core.h"
#include "server/texts.h"

namespace relay::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A wake-up that was missed (an eviction that found its connection busy after all) costs at
// most this long before the next look.
constexpr auto kRoomRecheck = 250ms;
// Resident memory is sampled this often: a flood has little time to grow between two looks.
constexpr auto kSampleInterval = 100ms;
constexpr auto kReleaseInterval = 2s;
// Under memory pressure, unfinished headers larger than this are closed: a viewer's header is
// a few KiB.
constexpr uint64_t kPressureHeaderKeep = 64 * 1024;

void Shed(ServerCore& core) {
  core.admission.EvictAllIdle();
  core.admission.EvictHeadersOver(kPressureHeaderKeep);
}

bool Stopped(const ServerCore& core) {
  return core.shutting_down || !core.acceptor || !core.acceptor->is_open();
}

void Announce(ServerCore& core, bool under_pressure, uint64_t resident) {
  if (core.options.on_memory_pressure) {
    core.options.on_memory_pressure(under_pressure, resident);
    return;
  }
  log::WritePlainStderr(under_pressure ? texts::kLogMemoryPressure : texts::kLogMemoryPressureOver);
}

void Sample(ServerCore& core) {
  std::optional<uint64_t> resident = ResidentBytes();
  if (!resident) return;
  switch (core.memory.Update(*resident)) {
    case MemoryGuard::Change::kEntered:
      core.admission.CountPressureEntered();
      Announce(core, true, *resident);
      Shed(core);
      if (core.options.release_memory) core.options.release_memory();
      break;
    case MemoryGuard::Change::kLeft:
      Announce(core, false, *resident);
      break;
    case MemoryGuard::Change::kNone:
      // What turned idle or grew since the last look goes too while the pressure lasts.
      if (core.memory.under_pressure()) Shed(core);
      break;
  }
}

}  // namespace

asio::awaitable<void> AwaitRoom(std::shared_ptr<ServerCore> core) {
  while (!core->admission.MakeRoom()) {
    if (Stopped(*core)) co_return;
    std::weak_ptr<ServerCore> weak = core;
    auto wake = [weak] {
      if (auto strong = weak.lock()) {
        asio::post(strong->accept_strand, [strong] { strong->room_timer.cancel(); });
      }
    };
    if (!core->admission.WaitForRoom(std::move(wake))) continue;
    core->room_timer.expires_after(kRoomRecheck);
    co_await core->room_timer.async_wait(kTuple);
  }
}

bool NeedsOverloadWatch(const ServerCore& core) {
  return core.memory.enabled() || static_cast<bool>(core.options.release_memory);
}

asio::awaitable<void> WatchOverload(std::shared_ptr<ServerCore> core) {
  asio::steady_timer timer(core->accept_strand);
  Clock::time_point next_release = Clock::now() + kReleaseInterval;
  for (;;) {
    timer.expires_after(core->memory.enabled() ? kSampleInterval : kReleaseInterval);
    co_await timer.async_wait(kTuple);
    if (Stopped(*core)) co_return;
    if (core->memory.enabled()) Sample(*core);
    if (core->options.release_memory && Clock::now() >= next_release) {
      core->options.release_memory();
      next_release = Clock::now() + kReleaseInterval;
    }
  }
}

}  // namespace relay::server
