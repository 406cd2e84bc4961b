/*
 * Converts whole bodies to and from gzip in memory, keeping no state between calls. Decoding gives
 * the streaming decoder all the input at once, under a size limit; encoding makes a single deflate
 * call into a buffer sized for the worst case. Either way a failure returns an error, not partial
 * output.
 */
#include "store_urls/gzip_codec.h"

#include <zlib.h>

#include <limits>

#include "upstream/gzip_decoder.h"

namespace relay::store_urls {
namespace {

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
constexpr int kGzipWindow = 16 + MAX_WBITS;
constexpr int kMemLevel = 8;

// deflateEnd on every way out.
class Deflater {
 public:
  Deflater() = default;
  // zlib's internal state points back to the stream it was set up with, so a copied z_stream would
  // not work.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  bool Init(int level) {
    ready_ =
        deflateInit2(&z_, level, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

Result<std::string> GunzipWhole(std::string_view gzip, uint64_t limit) {
  upstream::GzipDecoder decoder;
  std::string out;
  // Four times the input is only a first guess, capped by the limit: 1000 bytes reserve 4000, or
  // 3000 if that is the limit.
  out.reserve(std::min<uint64_t>(limit, uint64_t{gzip.size()} * 4));
  bool over_limit = false;
  if (std::string cause = decoder.Feed(gzip, out, limit, over_limit); !cause.empty()) {
    return Error(std::move(cause));
  }
  // Checked before Finish, so that an oversized body gets its own error code.
  if (over_limit) {
    return Error("decoded body over " + std::to_string(limit) + " bytes",
                 Error::Code::kBodyTooLarge);
  }
  if (std::string cause = decoder.Finish(); !cause.empty()) return Error(std::move(cause));
  return out;
}

Result<std::string> GzipWhole(std::string_view data) {
  // zlib counts in uInt, and deflateBound can exceed the input size; stopping at half the range
  // keeps both casts below from truncating.
  if (data.size() > std::numeric_limits<uInt>::max() / 2)
    return Error("body too large to compress");
  Deflater d;
  if (!d.Init(Z_BEST_SPEED)) return Error("gzip encoder could not start");
  z_stream& z = d.z();
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With all the input present and deflateBound's room, one call must reach the end of the stream.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return Error("gzip encoding failed");
  out.resize(z.total_out);
  return out;
}

}  // namespace relay::store_urls
