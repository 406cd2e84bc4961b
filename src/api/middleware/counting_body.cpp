/*
 * Measures how much each read adds and, for a streamed body, hands itself out as the source so
 * that later pieces pass through Next.
 */
#include "api/middleware/counting_body.h"

namespace relay::api::middleware {

asio::awaitable<Status> CountingBody::ReadAll(std::string& out) {
  const size_t before = out.size();
  Status read = co_await inner_.ReadAll(out);
  // Added before the status is looked at, so bytes read ahead of a failure count.
  bytes_ += out.size() - before;
  co_return read;
}

asio::awaitable<Result<server::BodySource*>> CountingBody::ReadOrStream(std::string& out) {
  const size_t before = out.size();
  Result<server::BodySource*> read = co_await inner_.ReadOrStream(out);
  bytes_ += out.size() - before;
  if (!read.ok() || *read == nullptr) co_return read;
  source_ = *read;
  co_return static_cast<server::BodySource*>(this);
}

asio::awaitable<Result<std::string>> CountingBody::Next() {
  Result<std::string> piece = co_await source_->Next();
  if (piece.ok()) bytes_ += piece->size();
  co_return piece;
}

}  // namespace relay::api::middleware
