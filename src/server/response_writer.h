#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace relay::server {

// The reply being built. Handlers set headers, write a status once and write body bytes; the
// server sends the reply when the handler returns. Wrappers (the access-log recorders) forward
// every call to the writer they wrap.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header lines; later steps may replace values set by earlier ones.
  virtual http::Headers& header() = 0;
  // Sets the status. Only the first call counts; later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; the first write without a status sets 200. Returns the bytes accepted.
  virtual size_t Write(std::string_view data) = 0;
  // The same, taking the buffer itself: a reply body written once is never copied.
  virtual size_t Write(std::string&& data) = 0;
  // Marks the header as written without choosing a status (200 if none is set later).
  virtual void Flush() = 0;
};

}  // namespace relay::server
