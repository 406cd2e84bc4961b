#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/headers.h"
#include "upstream/body_stream.h"
#include "upstream/reply_sink.h"

namespace relay::upstream {

// The sink of a call that may stream its reply: the body is held whole, exactly as HeldBody
// holds it, until it is known to be large (a length over the threshold, or more than the
// threshold received without one); from then on it goes into a BodyStream, starting with what
// was held. The engine looks at streaming() after each piece to hand the stream over, and at
// full() to pause the transfer.
class ThresholdSink final : public ReplySink {
 public:
  explicit ThresholdSink(StreamOptions options) : options_(options) {}

  void OnHead(int status, const http::Headers& headers, std::optional<uint64_t> length) override;
  void OnBody(std::string_view piece) override;
  void OnEnd() override;
  // No buffer is offered: every piece must pass OnBody to be counted against the threshold.

  // The body turned out large: the stream exists and receives the body.
  bool streaming() const { return stream_ != nullptr; }
  const std::shared_ptr<BodyStream>& stream() const { return stream_; }
  // The stream's buffer reached its bound: the engine stops reading until the stream resumes it.
  bool full() const { return full_; }
  void Resumed() { full_ = false; }

  // A held body, whole.
  std::string TakeHeld() { return std::move(held_); }
  // The transfer failed: a held body is dropped, a stream is cut with `error`.
  void Fail(const Error& error);

 private:
  void StartStream();

  StreamOptions options_;
  std::string held_;
  std::shared_ptr<BodyStream> stream_;
  bool full_ = false;
};

}  // namespace relay::upstream
