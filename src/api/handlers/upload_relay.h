#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "http/headers.h"
#include "server/body_source.h"
#include "store/client.h"
#include "upstream/body_source.h"

namespace relay::api::handlers {

// Passes a viewer's upload to the store call as it arrives. `Pump` reads the viewer's body on
// the connection's executor into a bounded buffer; the upstream engine takes what is buffered
// with `Pull` from its own executor. A full buffer stops the pump (and so the viewer); a pull
// that makes room starts it again; a pull that finds nothing leaves a wake-up that the next
// piece calls.
class UploadRelay final : public upstream::BodySource,
                          public std::enable_shared_from_this<UploadRelay> {
 public:
  // `length`: the viewer's Content-Length, if it declared one. `executor`: where `Pump` runs.
  UploadRelay(std::optional<uint64_t> length, size_t max_buffered,
              const asio::any_io_executor& executor);

  std::optional<uint64_t> length() const override { return length_; }
  Pulled Pull(std::span<char> out, std::function<void()> wake) override;

  // Reads `source` to its end, its error, or until Stop. Completes only then. The relay must be
  // owned by a shared_ptr while it pumps.
  asio::awaitable<void> Pump(server::BodySource& source);
  // The pump reads no more (a pending read of the viewer's body ends at once) and the engine's
  // later pulls see an error. On the pump's executor.
  void Stop();
  // The error that cut the viewer's body, if one did (not a Stop).
  std::optional<Error> failure() const;

 private:
  void MakeRoom();

  const std::optional<uint64_t> length_;
  const size_t max_buffered_;
  asio::any_io_executor executor_;
  asio::steady_timer room_;  // the pump waits on it while the buffer is full (executor only)

  mutable std::mutex mutex_;
  std::string buffer_;
  size_t taken_ = 0;  // bytes of buffer_ already pulled
  bool end_ = false;
  bool stopped_ = false;
  bool pump_waiting_ = false;
  std::optional<Error> error_;         // what pulls report
  std::optional<Error> viewer_error_;  // what the viewer's body failed with
  std::function<void()> wake_;
  server::BodySource* source_ = nullptr;  // while pumping (executor only)
};

// One store call whose body is `source`, passed on through `upload` as it arrives. The reading
// of the viewer's body stops once the call has its answer (a store that answered early needs the
// rest no more); the call completes after both. Only the store call's own time-out bounds it: an
// upload may take longer than any write time-out.
asio::awaitable<Result<store::Response>> ForwardWithUpload(
    const store::Client& client, std::shared_ptr<UploadRelay> upload, server::BodySource& source,
    asio::cancellation_slot ctx, std::string method, std::string path, http::Headers headers);

}  // namespace relay::api::handlers
