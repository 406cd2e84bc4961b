/*
 * Builds one reply from the pieces an engine reads and passes it to the sink. The calls run
 * BeginHead, AddHeader and ContinueHeader, EndHead, then Body and End; an informational reply goes
 * through the head calls first and is discarded. Once the final head is complete, further head
 * calls do nothing. A followed redirect never reaches the sink: its head is kept here and its body
 * is only counted.
 */
#include "upstream/reply_assembler.h"

#include <algorithm>
#include <charconv>

#include "common/quote.h"
#include "http/headers.h"
#include "upstream/call_errors.h"
#include "upstream/redirect_policy.h"

namespace relay::upstream {
namespace {

// A redirect's own body is read and dropped up to this size so that the connection stays usable;
// past it the connection is given up instead.
constexpr uint64_t kMaxDrainedRedirectBody = 64 * 1024;

bool Is(std::string_view name, std::string_view wanted) {
  return http::EqualsIgnoreCase(name, wanted);
}

std::optional<uint64_t> ParseLength(std::string_view text) {
  text = http::TrimBlanks(text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number: "12, 12" leaves a rest, "-1" does not parse as unsigned,
  // and a value beyond 64 bits sets the error.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Status ReplyAssembler::Fail(std::string cause, Error::Code code) {
  return Error(std::move(cause), code);
}

Status ReplyAssembler::OverLimit() {
  return Fail(BodyLimitCause(options_.max_body_bytes), Error::Code::kBodyTooLarge);
}

Status ReplyAssembler::BeginHead(std::string_view code) {
  if (head_complete_) return {};
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The length test alone would let "099" and "-10" through; the lower bound refuses both.
  if (code.size() != 3 || ec != std::errc() || end != code.data() + 3 || status < 100) {
    return Fail(MalformedStatusCause(code));
  }
  status_ = status;
  in_head_ = true;
  headers_.clear();
  connection_tokens_.clear();
  last_kept_ = false;
  // The count is not reset per head, so informational replies use up the same bound as the final
  // one.
  header_bytes_ += code.size();
  return {};
}

Status ReplyAssembler::AddHeader(std::string_view name, std::string_view value) {
  if (head_complete_ || !in_head_) return {};
  // Counted before trimming and before repeated names are dropped, so repeats cannot get around
  // the bound.
  header_bytes_ += name.size() + value.size();
  if (header_bytes_ > kMaxReplyHeaderBytes)
    return Fail(HeaderBlockLimitCause(kMaxReplyHeaderBytes));
  name = http::TrimBlanks(name);
  value = http::TrimBlanks(value);
  // Collected from every Connection line, since `headers_` keeps just the first: "close" and "X-A"
  // give "close,X-A", and RemoveHopByHop then drops X-A too.
  if (Is(name, "Connection")) {
    if (!connection_tokens_.empty()) connection_tokens_.push_back(',');
    connection_tokens_.append(value);
  }
  // The first value per name is decided here, for every reply of either engine.
  last_kept_ = !headers_.Has(name);
  if (last_kept_) headers_.Add(name, value);
  return {};
}

void ReplyAssembler::ContinueHeader(std::string_view more) {
  // The continuation of a dropped line is dropped with it; otherwise it would be joined to the
  // last header kept.
  if (head_complete_ || !last_kept_ || headers_.empty()) return;
  std::string& value = headers_.last_value();
  more = http::TrimBlanks(more);
  if (!value.empty() && !more.empty()) value.push_back(' ');
  value.append(more);
}

void ReplyAssembler::RemoveHopByHop() {
  headers_.RemoveIf([this](const http::HeaderField& h) {
    return http::IsHopByHop(h.name) || http::ListHasToken(connection_tokens_, h.name);
  });
}

Status ReplyAssembler::EndHead() {
  if (head_complete_ || !in_head_) return {};
  in_head_ = false;
  if (status_ < 200) {
    // An informational reply: the final one follows.
    headers_.clear();
    connection_tokens_.clear();
    return {};
  }
  head_complete_ = true;
  // These replies have no body, whatever their Content-Length says.
  const bool has_body = !options_.head_request && status_ != 204 && status_ != 304;
  if (has_body) {
    if (std::string_view length = headers_.Get("Content-Length"); !length.empty()) {
      wire_length_ = ParseLength(length);
      if (!wire_length_) return Fail(InvalidLengthCause(length));
    }
  } else {
    wire_length_ = 0;
  }
  // Read before RemoveHopByHop, which would take the line away.
  const bool chunked = !headers_.Get("Transfer-Encoding").empty();
  RemoveHopByHop();
  // Decided before the size check and the sink, so a redirect's declared length cannot fail the
  // call here.
  if (IsFollowedRedirect(status_) && !headers_.Get("Location").empty()) {
    redirect_ = true;
    return {};
  }
  // Transfer-Encoding overrides Content-Length in HTTP, so the sink is told of no length.
  std::optional<uint64_t> length = chunked ? std::nullopt : wire_length_;
  if (options_.asked_gzip && Is(headers_.Get("Content-Encoding"), "gzip")) {
    gzip_ = std::make_unique<GzipDecoder>();
    // What is handed on is the decoded body, of a size not known in advance.
    headers_.RemoveIf([](const http::HeaderField& h) {
      return Is(h.name, "Content-Encoding") || Is(h.name, "Content-Length");
    });
    length.reset();
  } else if (length && *length > options_.max_body_bytes) {
    // A declared length over the limit fails before the sink sees the head.
    return OverLimit();
  }
  sink_->OnHead(status_, headers_, length);
  return {};
}

Status ReplyAssembler::Body(std::string_view data) {
  if (!head_complete_ || data.empty()) return {};
  if (redirect_) {
    drained_bytes_ += data.size();
    if (drained_bytes_ > kMaxDrainedRedirectBody) return Fail("redirect body too large");
    return {};
  }
  if (gzip_) {
    // Decodes straight into the sink's buffer when it offers one, and otherwise into scratch space
    // passed on through OnBody.
    std::string* buffer = sink_->Buffer();
    std::string& out = buffer != nullptr ? *buffer : scratch_;
    if (buffer == nullptr) scratch_.clear();
    // What the buffer already holds is added to the room. With a limit of 100 and 30 bytes
    // decoded, the room is 100 if those 30 are still in the buffer and 70 for empty scratch space.
    const size_t before = out.size();
    // The bound applies to the decoded body as a whole.
    const uint64_t room = options_.max_body_bytes - body_bytes_ + before;
    bool over_limit = false;
    std::string cause = gzip_->Feed(data, out, room, over_limit);
    if (over_limit) return OverLimit();
    if (!cause.empty()) return Fail(std::move(cause));
    body_bytes_ += out.size() - before;
    // A piece of input may yield no output yet, and then the sink is not called.
    if (buffer == nullptr && !scratch_.empty()) sink_->OnBody(scratch_);
    return {};
  }
  if (body_bytes_ + data.size() > options_.max_body_bytes) return OverLimit();
  body_bytes_ += data.size();
  sink_->OnBody(data);
  return {};
}

Status ReplyAssembler::End() {
  if (!head_complete_) return Fail("the reply ended before its header");
  if (redirect_) return {};
  if (gzip_) {
    // Finish comes before OnEnd, so a gzip body it finds fault with is not reported to the sink as
    // complete.
    if (std::string cause = gzip_->Finish(); !cause.empty()) return Fail(std::move(cause));
  }
  sink_->OnEnd();
  return {};
}

}  // namespace relay::upstream
