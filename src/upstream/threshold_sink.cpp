/*
 * Holds a reply body in a string until it exceeds the threshold, then sends it through a
 * BodyStream for the rest of the reply.
 */
#include "upstream/threshold_sink.h"

namespace relay::upstream {

void ThresholdSink::OnHead(int, const http::Headers&, std::optional<uint64_t> length) {
  if (length && *length > options_.threshold) {
    StartStream();
  } else if (length && *length > 0) {
    held_.reserve(static_cast<size_t>(*length));
  }
}

void ThresholdSink::OnBody(std::string_view piece) {
  if (stream_) {
    full_ = !stream_->Push(piece);
    return;
  }
  held_.append(piece);
  // Strictly more: with a threshold of 100, a body of 100 bytes stays held and the 101st starts
  // the stream.
  if (held_.size() > options_.threshold) StartStream();
}

void ThresholdSink::OnEnd() {
  if (stream_) stream_->End();
}

void ThresholdSink::Fail(const Error& error) {
  held_.clear();
  if (stream_) stream_->Fail(error);
}

void ThresholdSink::StartStream() {
  stream_ = std::make_shared<BodyStream>(options_.max_buffered);
  if (!held_.empty()) {
    full_ = !stream_->Push(held_);
    held_.clear();
    held_.shrink_to_fit();
  }
}

}  // namespace relay::upstream
