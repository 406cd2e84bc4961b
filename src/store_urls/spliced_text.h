#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relay::store_urls {

// A copy of `source` with some of its ranges replaced, built only once the first range is
// replaced: a document in which nothing changes is never copied.
class SplicedText {
 public:
  explicit SplicedText(std::string_view source) : source_(source) {}

  // Replaces source_[begin, end) with `text`. Ranges come in order and never overlap.
  void Replace(size_t begin, size_t end, std::string_view text) {
    if (out_.empty()) out_.reserve(source_.size() + source_.size() / 16 + text.size());
    out_.append(source_.substr(copied_, begin - copied_)).append(text);
    copied_ = end;
    ++replaced_;
  }
  size_t replaced() const { return replaced_; }
  // The whole text with every replacement; the source itself when none was made.
  std::string Finish() {
    if (replaced_ == 0) return std::string(source_);
    out_.append(source_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view source_;
  std::string out_;
  size_t copied_ = 0;  // source bytes before this are in out_
  size_t replaced_ = 0;
};

}  // namespace relay::store_urls
