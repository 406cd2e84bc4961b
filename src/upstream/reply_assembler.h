#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/headers.h"
#include "upstream/gzip_decoder.h"
#include "upstream/hop_limits.h"
#include "upstream/reply_sink.h"

namespace relay::upstream {

// Builds one hop's reply from what either engine reads, as it arrives: the status (checked),
// the headers (canonical names, the first value per name, hop-by-hop headers removed, framing
// headers accounted for), whether it is a redirect to follow, the body decoded from gzip as it
// streams in when gzip was asked for, and the bound on the body. The body goes to a sink.
class ReplyAssembler {
 public:
  struct Options {
    bool head_request = false;  // a reply to HEAD has no body, whatever it announces
    bool asked_gzip = false;    // gzip was asked for: decode it when it comes
    uint64_t max_body_bytes = 0;
  };

  ReplyAssembler(Options options, ReplySink& sink) : options_(options), sink_(&sink) {}

  // A status line or ":status": starts a head (informational or final). `code` must be three
  // digits.
  Status BeginHead(std::string_view code);
  // A header line of the head under way; ignored after the final head (trailers).
  Status AddHeader(std::string_view name, std::string_view value);
  // A folded continuation of the previous header line (HTTP/1.1 only).
  void ContinueHeader(std::string_view more);
  // The head ended. An informational one is forgotten; the final one goes to the sink, unless it
  // is a redirect to follow (its body is then read and dropped).
  Status EndHead();
  Status Body(std::string_view data);
  // The reply ended normally.
  Status End();

  bool head_complete() const { return head_complete_; }
  bool redirect() const { return redirect_; }
  int status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  http::Headers TakeHeaders() { return std::move(headers_); }
  // The body's size on the wire when the reply announced it (0 when it has none).
  std::optional<uint64_t> wire_length() const { return wire_length_; }

 private:
  Status Fail(std::string cause, Error::Code code = Error::Code::kGeneric);
  Status OverLimit();
  void RemoveHopByHop();

  Options options_;
  ReplySink* sink_;
  int status_ = 0;
  bool in_head_ = false;
  bool head_complete_ = false;
  bool redirect_ = false;
  bool last_kept_ = false;  // the previous header line was kept (for continuations)
  size_t header_bytes_ = 0;
  http::Headers headers_;
  std::string connection_tokens_;  // every Connection line, comma-joined
  std::optional<uint64_t> wire_length_;
  uint64_t body_bytes_ = 0;     // handed to the sink (decoded)
  uint64_t drained_bytes_ = 0;  // of a redirect's body
  std::unique_ptr<GzipDecoder> gzip_;
  std::string scratch_;  // decoded data for a sink without a buffer
};

}  // namespace relay::upstream
