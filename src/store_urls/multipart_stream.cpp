/*
 * Carries a multipart body through a small state machine that edits part header blocks and copies
 * the rest. Feed joins what the last call held back to the new piece, then alternates between
 * searching body text for the next delimiter and collecting a header block for RewriteBlock. Bytes
 * that cannot be judged yet wait in held_, so the output is complete only once Finish follows the
 * last Feed. The close delimiter or an overlong header block ends the search for good.
 */
#include "store_urls/multipart_stream.h"

#include <optional>

#include "http/headers.h"

namespace relay::store_urls {
namespace {

constexpr size_t kMaxHeaderBlock = size_t{64} << 10;
constexpr std::string_view kBlockEnd = "\r\n\r\n";

}  // namespace

MultipartStreamRewriter::MultipartStreamRewriter(std::string_view boundary, const UrlRewriter& urls)
    : delimiter_("\r\n--" + std::string(boundary)), urls_(urls) {}

// The block runs from just after a boundary through the blank line that ends the headers, so its
// first line is the rest of the delimiter line. In a rewritten line only the value changes; the
// name and the blanks around the value are copied.
void MultipartStreamRewriter::RewriteBlock(std::string_view block, std::string& out) {
  ++blocks_;
  size_t line = 0;
  while (line < block.size()) {
    size_t eol = block.find("\r\n", line);
    if (eol == std::string_view::npos) eol = block.size();
    const std::string_view text = block.substr(line, eol - line);
    const size_t colon = text.find(':');
    std::optional<std::string> url;
    if (colon != std::string_view::npos &&
        http::EqualsIgnoreCase(http::TrimBlanks(text.substr(0, colon)), "Content-Location")) {
      url = urls_.Rewrite(http::TrimBlanks(text.substr(colon + 1)));
    }
    if (url) {
      const std::string_view value = http::TrimBlanks(text.substr(colon + 1));
      const size_t at = static_cast<size_t>(value.data() - text.data());
      out.append(text.substr(0, at)).append(*url).append(text.substr(at + value.size()));
      ++rewritten_;
    } else {
      out.append(text);
    }
    if (eol < block.size()) out.append("\r\n");
    line = eol + 2;
  }
}

void MultipartStreamRewriter::Feed(std::string_view piece, std::string& out) {
  if (state_ == State::kPassThrough) {
    out.append(piece);
    return;
  }
  std::string joined;
  std::string_view buf = piece;
  if (!held_.empty()) {
    joined = std::move(held_);
    joined.append(piece);
    buf = joined;
  }
  held_.clear();
  const std::string_view dash_boundary = std::string_view(delimiter_).substr(2);
  size_t pos = 0;
  while (pos < buf.size()) {
    const std::string_view rest = buf.substr(pos);
    switch (state_) {
      case State::kStart:
        // The first boundary may open the body with no CRLF before it, so it is compared without
        // one. A shorter piece that still agrees waits for more bytes.
        if (rest.size() < dash_boundary.size()) {
          if (!dash_boundary.starts_with(rest)) {
            state_ = State::kBody;
            continue;
          }
          held_.assign(rest);
          return;
        }
        if (rest.starts_with(dash_boundary)) {
          out.append(dash_boundary);
          pos += dash_boundary.size();
          state_ = State::kHeaders;
        } else {
          state_ = State::kBody;
        }
        continue;
      case State::kBody: {
        const size_t at = rest.find(delimiter_);
        if (at == std::string_view::npos) {
          // A delimiter may begin in the last bytes: hold them back.
          const size_t keep = std::min(rest.size(), delimiter_.size() - 1);
          // With boundary "ab" the delimiter has 6 bytes and 5 are kept: "xyz\r\n--" sends "xy"
          // and holds "z\r\n--", so a following "ab" completes the match.
          out.append(rest.substr(0, rest.size() - keep));
          held_.assign(rest.substr(rest.size() - keep));
          return;
        }
        out.append(rest.substr(0, at + delimiter_.size()));
        pos += at + delimiter_.size();
        state_ = State::kHeaders;
        continue;
      }
      case State::kHeaders: {
        // It takes two bytes to tell the "--" of a close delimiter from the start of a header
        // block.
        if (rest.size() < 2) {
          held_.assign(rest);
          return;
        }
        if (rest.starts_with("--")) {  // the close delimiter: the epilogue follows
          state_ = State::kPassThrough;
          continue;
        }
        // The delimiter line's own CRLF is still in front, so a part with no headers matches too,
        // at offset 0.
        const size_t end = rest.find(kBlockEnd);
        if (end == std::string_view::npos) {
          if (rest.size() > kMaxHeaderBlock) {
            gave_up_ = true;
            state_ = State::kPassThrough;
            continue;
          }
          held_.assign(rest);
          return;
        }
        RewriteBlock(rest.substr(0, end + kBlockEnd.size()), out);
        pos += end + kBlockEnd.size();
        state_ = State::kBody;
        continue;
      }
      case State::kPassThrough:
        out.append(rest);
        return;
    }
  }
}

void MultipartStreamRewriter::Finish(std::string& out) {
  out.append(held_);
  held_.clear();
}

}  // namespace relay::store_urls
