#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay::store_urls {

// An absolute http or https URL taken as a base that other URLs may begin with: its scheme and
// host compare without regard to letter case, a port equal to the scheme's default (80, 443)
// compares equal to none, and the path compares byte for byte, ending at the end of the URL or
// before a "/", "?" or "#".
class UrlBase {
 public:
  // nullopt unless `url` is "http://" or "https://", a host, an optional port and a path that
  // holds no "?" or "#". A trailing "/" of the path is dropped.
  static std::optional<UrlBase> Parse(std::string_view url);

  // The length of the prefix of `url` that names this base, or nullopt when it does not begin
  // with it.
  std::optional<size_t> MatchPrefix(std::string_view url) const;

  std::string_view scheme() const { return scheme_; }
  std::string_view host() const { return host_; }
  std::string_view path() const { return path_; }
  // The longest run of the path's bytes that a JSON string can hold only as themselves or as
  // \u escapes (no "/", '"', "\\" or control byte): a JSON text without "\u" that lacks it
  // cannot hold a URL on this base. Empty when the path has no such byte.
  std::string_view literal_run() const {
    return std::string_view(path_).substr(literal_at_, literal_size_);
  }

 private:
  std::string scheme_;  // lower case
  std::string host_;    // lower case
  std::string port_;    // digits without leading zeros; empty for the scheme's default
  std::string path_;    // as written, no trailing "/"
  std::string origin_;  // scheme://host[:port] in the forms above, for the quick comparison
  size_t literal_at_ = 0;
  size_t literal_size_ = 0;
};

// Rewrites URLs beginning with one base (the store's) to begin with another (the service's).
// Made per reply; `from` must outlive it.
class UrlRewriter {
 public:
  UrlRewriter(const UrlBase& from, std::string to) : from_(from), to_(std::move(to)) {}

  // `url` with the base replaced, or nullopt when `url` does not begin with it.
  std::optional<std::string> Rewrite(std::string_view url) const;
  // The prefix length as UrlBase::MatchPrefix; a quick refusal for anything not starting
  // with "h" or "H", which is most of what a DICOM JSON reply holds.
  std::optional<size_t> MatchPrefix(std::string_view url) const {
    if (url.empty() || (url.front() != 'h' && url.front() != 'H')) return std::nullopt;
    return from_.MatchPrefix(url);
  }
  const std::string& to() const { return to_; }
  const UrlBase& from() const { return from_; }

 private:
  const UrlBase& from_;
  std::string to_;
};

}  // namespace relay::store_urls
