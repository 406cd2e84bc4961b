/*
 * Inflates gzip input chunk by chunk through one reused window into the caller's string; zlib's
 * state lives from the first Feed to destruction, so a member may span calls, and Finish tells
 * whether the last one ended.
 */
#include "upstream/gzip_decoder.h"

namespace relay::upstream {
namespace {

constexpr size_t kWindow = 64 * 1024;
// Adding 16 makes zlib accept only the gzip wrapper, so zlib-wrapped or raw deflate data fails.
constexpr int kGzipOnly = 16 + MAX_WBITS;

std::string Cause(const z_stream& s, int rc) {
  std::string cause = "invalid gzip data";
  if (s.msg != nullptr) {
    cause.append(": ").append(s.msg);
  } else if (rc == Z_MEM_ERROR) {
    cause.append(": out of memory");
  }
  return cause;
}

}  // namespace

GzipDecoder::GzipDecoder() : window_(std::make_unique<unsigned char[]>(kWindow)) {}

GzipDecoder::~GzipDecoder() {
  if (initialised_) inflateEnd(&stream_);
}

std::string GzipDecoder::Feed(std::string_view input, std::string& out, uint64_t limit,
                              bool& over_limit) {
  over_limit = false;
  if (!initialised_) {
    if (int rc = inflateInit2(&stream_, kGzipOnly); rc != Z_OK) return Cause(stream_, rc);
    initialised_ = true;
  }
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  while (stream_.avail_in > 0) {
    if (!in_member_) {
      // Another member follows the one that ended.
      inflateReset(&stream_);
      in_member_ = true;
    }
    stream_.next_out = window_.get();
    stream_.avail_out = kWindow;
    uInt before = stream_.avail_in;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    size_t produced = kWindow - stream_.avail_out;
    if (produced > 0) {
      // Tested before appending: with limit 100, 90 bytes held and 20 produced, none of the 20 is
      // added. The returned cause is empty, so callers must check `over_limit`.
      if (out.size() + produced > limit) {
        over_limit = true;
        return {};
      }
      out.append(reinterpret_cast<const char*>(window_.get()), produced);
    }
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Cause(stream_, rc);
    // Without progress the loop would spin forever on the same input.
    if (produced == 0 && stream_.avail_in == before) return Cause(stream_, rc);
  }
  return {};
}

std::string GzipDecoder::Finish() const {
  if (in_member_) return "unexpected EOF";
  return {};
}

}  // namespace relay::upstream
