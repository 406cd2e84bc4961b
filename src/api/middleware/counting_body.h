#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "server/body_source.h"
#include "server/request.h"

namespace relay::api::middleware {

// Passes a request body through and counts its bytes, held or streamed. Lives for one request,
// in the counting step's frame (a streamed body's source is valid until the handler returns).
class CountingBody final : public server::BodyReader, private server::BodySource {
 public:
  explicit CountingBody(server::BodyReader& inner) : inner_(inner) {}
  CountingBody(const CountingBody&) = delete;
  CountingBody& operator=(const CountingBody&) = delete;

  asio::awaitable<Status> ReadAll(std::string& out) override;
  asio::awaitable<Result<server::BodySource*>> ReadOrStream(std::string& out) override;

  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  asio::awaitable<Result<std::string>> Next() override;
  void Stop() override { source_->Stop(); }

  server::BodyReader& inner_;
  server::BodySource* source_ = nullptr;  // the streamed body, once there is one
  // A streamed body may be pulled by a consumer beside the handler, on another strand.
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace relay::api::middleware
