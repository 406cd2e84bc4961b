#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/buffered_response.h"

namespace relay::server {

// One header field of an HTTP/2 reply, its name in lower case.
using H2Field = std::pair<std::string, std::string>;

// The fields of an HTTP/2 reply head, ":status" first, following the rules of the HTTP/1.1 head
// (BuildReplyHead / BuildStreamHead) where they apply: the handler's lines in order, Date added,
// Content-Length the body's own (a HEAD reply keeps the handler's), Content-Type sniffed from a
// held body. Lines HTTP/2 forbids (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding,
// Upgrade, TE) are dropped, as are lines with an invalid name; CR and LF in values become blanks.
// `held_body`: the whole body when it is held (null for a streamed reply); `length`: the length a
// streamed reply declared.
std::vector<H2Field> BuildH2ReplyHead(const BufferedResponse& response, bool head_request,
                                      const std::string* held_body, std::optional<uint64_t> length,
                                      std::string_view date);

}  // namespace relay::server
