#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/headers.h"
#include "upstream/body_source.h"
#include "upstream/body_stream.h"
#include "upstream/parsed_url.h"

namespace relay::upstream {

// One request of a call (the first or a redirect's) as either engine sends it. The pointers are
// the call's and outlive the hop.
struct Hop {
  std::string method;
  const ParsedUrl* url = nullptr;
  const http::Headers* headers = nullptr;  // the caller's lines
  // Sent when not null, with a Content-Length of its size (also 0).
  const std::string* body = nullptr;
  // Sent instead when not null: pulled as it goes, with a Content-Length when it has one.
  BodySource* body_source = nullptr;
  const std::string* user_agent = nullptr;  // sent unless the caller's lines have one
  bool decode_gzip = false;                 // ask for gzip and decode it as it comes
  std::string referer;                      // "" for none
  std::string proxy;                        // "" for a direct connection
  uint64_t max_body_bytes = 0;
  // Not null: the reply may be handed over as a stream once it proves large.
  const StreamOptions* stream = nullptr;
};

// The hop's final reply.
struct HopReply {
  int status = 0;
  // A redirect status with a Location: the body was not kept.
  bool redirect = false;
  http::Headers headers;  // one line per name, the first value; no hop-by-hop ones
  std::string body;
  // Set instead of `body` for a streamed reply: the transfer goes on after the hop returned.
  std::shared_ptr<BodyStream> stream = nullptr;
};

struct HopFailure {
  Error error;
  // The final reply's head had arrived: a failure of the body.
  bool in_body = false;
  // The server refused the stream unprocessed (a GOAWAY or REFUSED_STREAM): safe to send again
  // on another connection.
  bool refused = false;
};

using HopResult = Result<HopReply, HopFailure>;

}  // namespace relay::upstream
