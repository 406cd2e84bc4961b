/*
 * Answers upstream calls from programmed replies instead of a network. Do passes the request to
 * Next, which records it and picks a reply from the queue, the responder or a fallback failure; Do
 * then waits as the reply asks and turns its outcome into the call's result. One mutex guards the
 * queue, the records and the in-flight count, and it is not held while a call waits. The transport
 * must outlive its calls, since each one touches the count again on ending.
 */
#include "support/fake_transport.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/one_shot.h"
#include "http/status_text.h"

namespace relay::testing {
namespace {

// Keeps the first letter and lowers the rest, so "POST" gives "Post"; an empty method stays empty.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

std::string Prefixed(const upstream::Request& request, const std::string& cause) {
  return MethodWord(request.method) + " \"" + request.url + "\": " + cause;
}

}  // namespace

std::string StatusLine(int status) { return http::StatusLine(status); }

FakeReply Reply(int status, std::string body, http::Headers headers) {
  upstream::Response response;
  response.status = status;
  response.status_text = StatusLine(status);
  response.headers = std::move(headers);
  response.body = std::move(body);
  return FakeReply{std::move(response)};
}

FakeReply Fail(upstream::Stage stage, std::string cause, Error::Code code) {
  return FakeReply{upstream::Failure{stage, Error(std::move(cause), code)}};
}

// The failure only fills the outcome: Do waits on a timer without an end, and a cancellation
// builds its own failure.
FakeReply Never(bool ignore_cancel) {
  FakeReply reply = Fail(upstream::Stage::kExchange, "never answered");
  reply.never = true;
  reply.ignore_cancel = ignore_cancel;
  return reply;
}

FakeTransport::FakeTransport() : gate_(std::make_shared<auth::OneShot<int>>()) {}
FakeTransport::~FakeTransport() = default;

void FakeTransport::Push(FakeReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeTransport::SetResponder(std::function<FakeReply(const upstream::Request&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeTransport::Release() { gate_->Complete(1); }

std::vector<upstream::Request> FakeTransport::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeTransport::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

int FakeTransport::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

FakeReply FakeTransport::Next(const upstream::Request& request) {
  std::function<FakeReply(const upstream::Request&)> responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    ++in_flight_;
    if (!queue_.empty()) {
      FakeReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    // Copied under the lock but called after its release, so a responder can call request_count()
    // or Push() without deadlocking on mu_.
    responder = responder_;
  }
  if (responder) return responder(request);
  return Fail(upstream::Stage::kExchange, "no reply programmed in the fake transport");
}

asio::awaitable<upstream::CallResult> FakeTransport::Do(upstream::Request request,
                                                        asio::cancellation_slot cancel) {
  FakeReply reply = Next(request);
  // Undoes the increment made in Next on every way out, including the destruction of a call that
  // is still pending.
  struct Done {
    FakeTransport* self;
    ~Done() {
      std::lock_guard lock(self->mu_);
      --self->in_flight_;
    }
  } done{this};

  auto executor = co_await asio::this_coro::executor;
  // The gate comes before the timer, so the delay of a held reply starts counting only after the
  // release.
  if (reply.hold) {
    auto gate = gate_;
    co_await gate->Wait();
  }
  if (reply.never || reply.delay.count() > 0) {
    asio::steady_timer timer(executor);
    if (reply.never) {
      timer.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer.expires_after(reply.delay);
    }
    bool canceled = false;
    if (cancel.is_connected() && !reply.ignore_cancel) {
      cancel.assign([&timer, &canceled](asio::cancellation_type) {
        canceled = true;
        timer.cancel();
      });
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The handler refers to `timer` and `canceled`, which end with this block, so it must not stay
    // in the slot.
    if (cancel.is_connected()) cancel.clear();
    if (canceled) {
      co_return upstream::Failure{
          upstream::Stage::kExchange,
          Error(Prefixed(request, "context canceled"), Error::Code::kCanceled)};
    }
  }

  if (auto* failure = std::get_if<upstream::Failure>(&reply.outcome)) {
    // Only exchange failures get the method and URL in front; those of other stages pass
    // unchanged.
    if (failure->stage == upstream::Stage::kExchange) {
      co_return upstream::Failure{failure->stage, Error(Prefixed(request, failure->error.message()),
                                                        failure->error.code())};
    }
    co_return *failure;
  }
  upstream::Response response = std::get<upstream::Response>(std::move(reply.outcome));
  // The limit itself still passes: with max_body_bytes 10, a body of 10 bytes is returned and one
  // of 11 fails.
  if (response.body.size() > request.max_body_bytes) {
    co_return upstream::Failure{
        upstream::Stage::kBody,
        Error("response body exceeds " + std::to_string(request.max_body_bytes) + " bytes",
              Error::Code::kBodyTooLarge)};
  }
  co_return response;
}

}  // namespace relay::testing
