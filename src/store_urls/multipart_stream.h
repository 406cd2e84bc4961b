#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store_urls/url_base.h"

namespace relay::store_urls {

// Rewrites the Content-Location lines of a multipart body's part headers as the body streams
// through, piece by piece; part bodies, preamble and epilogue pass unchanged. It holds back at
// most one delimiter's length of a part body, and one part header block (up to 64 KiB; a
// longer one, and everything after it, passes unchanged). DICOM JSON or XML parts are not
// rewritten here: only the held path reads part bodies.
class MultipartStreamRewriter {
 public:
  MultipartStreamRewriter(std::string_view boundary, const UrlRewriter& urls);

  // Appends to `out` what of `piece` (and of what was held back) can go now.
  void Feed(std::string_view piece, std::string& out);
  // After the last piece: appends what is still held back.
  void Finish(std::string& out);

  size_t rewritten() const { return rewritten_; }
  // The first part's header block has been read (or will never be: the rest passes unchanged).
  bool first_headers_seen() const { return blocks_ > 0 || state_ == State::kPassThrough; }
  // Gave up on a header block too long to hold: the rest passed unchanged.
  bool gave_up() const { return gave_up_; }

 private:
  enum class State { kStart, kBody, kHeaders, kPassThrough };

  void RewriteBlock(std::string_view block, std::string& out);

  std::string delimiter_;  // CRLF "--" boundary
  const UrlRewriter& urls_;
  State state_ = State::kStart;
  std::string held_;
  size_t rewritten_ = 0;
  size_t blocks_ = 0;  // part header blocks read
  bool gave_up_ = false;
};

}  // namespace relay::store_urls
