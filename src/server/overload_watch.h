#pragma once

#include <memory>

#include "common/asio.h"

namespace relay::server {

struct ServerCore;

// Before each accept: returns once the connection bound leaves room for one more, closing the
// oldest idle connection while at the bound and waiting (without blocking the thread) for one
// to close. Returns early when the server stops. Runs on the accept strand.
asio::awaitable<void> AwaitRoom(std::shared_ptr<ServerCore> core);

// Samples the resident memory for the memory-pressure guard and hands freed memory back now and
// then, until the server stops. Runs on the accept strand; started by Listen when either has
// something to do.
asio::awaitable<void> WatchOverload(std::shared_ptr<ServerCore> core);
bool NeedsOverloadWatch(const ServerCore& core);

}  // namespace relay::server
