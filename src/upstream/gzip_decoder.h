#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace relay::upstream {

// Streams gzip data (one member or several in a row) into a string.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what `input` decodes to onto `out`, keeping `out` within `limit` bytes. Returns ""
  // or the cause of the failure; `over_limit` tells the two kinds of failure apart.
  std::string Feed(std::string_view input, std::string& out, uint64_t limit, bool& over_limit);
  // After the last input: "" when the data ended at the end of a member (or there was none).
  std::string Finish() const;

 private:
  z_stream stream_{};
  bool initialised_ = false;
  bool in_member_ = false;  // inside a member that has not ended yet
  std::unique_ptr<unsigned char[]> window_;
};

}  // namespace relay::upstream
