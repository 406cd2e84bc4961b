/*
 * Supplies an external account's subject token from a file or a URL. Both suppliers get the raw
 * text anew on each call and pass it to ExtractSubjectToken, together with a source name that
 * begins the error messages. That function alone knows the two layouts, plain text and a JSON
 * member, so a change to either reaches both sources.
 */
#include "auth/subject_token.h"

#include <boost/asio/thread_pool.hpp>

#include "auth/file_read.h"
#include "auth/json_reader.h"
#include "auth/texts.h"
#include "auth/token_request.h"

namespace relay::auth {
namespace {

// The size limit passed to the file read: 1 << 20 is 1048576 bytes.
constexpr uint64_t kMaxSubjectTokenBytes = uint64_t{1} << 20;

// Returns a view into s, not a copy. For " ab\n", first is 1 and the last kept index is 2, giving
// a length of 2 - 1 + 1 = 2. Blank input returns early, as there is no first index to count from.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

class FileSupplier final : public SubjectTokenSupplier {
 public:
  FileSupplier(std::string path, SubjectTokenFormat format)
      : path_(std::move(path)), format_(std::move(format)) {}

  asio::awaitable<Result<std::string>> Get(FetchContext) override {
    auto content = co_await ReadWholeFileOn(pool_, path_, kMaxSubjectTokenBytes);
    if (!content.ok()) co_return content.error().Wrap(texts::kFileSource);
    co_return ExtractSubjectToken(content.value(), format_, texts::kFileSource);
  }

 private:
  const std::string path_;
  const SubjectTokenFormat format_;
  // Destroying the pool stops it and joins its thread. Declared last, it is destroyed first, while
  // path_ and format_ still exist.
  asio::thread_pool pool_{1};
};

class UrlSupplier final : public SubjectTokenSupplier {
 public:
  UrlSupplier(std::string url, std::vector<std::pair<std::string, std::string>> headers,
              SubjectTokenFormat format)
      : url_(std::move(url)), headers_(std::move(headers)), format_(std::move(format)) {}

  asio::awaitable<Result<std::string>> Get(FetchContext ctx) override {
    upstream::Request request;
    request.method = "GET";
    request.url = url_;
    // A list of pairs can hold the same name twice; such entries are passed on one by one, in
    // their given order.
    for (const auto& [name, value] : headers_) request.headers.Add(name, value);
    upstream::CallResult outcome = co_await SendTokenCall(ctx, std::move(request));
    // The body of a reply is the subject token itself, so it never goes into an error.
    auto body = SuccessBody(outcome, "GET", url_, texts::kUrlSource, /*with_body=*/false);
    if (!body.ok()) co_return body.error();
    co_return ExtractSubjectToken(body.value(), format_, texts::kUrlSource);
  }

 private:
  const std::string url_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  const SubjectTokenFormat format_;
};

}  // namespace

Result<std::string> ExtractSubjectToken(std::string_view content, const SubjectTokenFormat& format,
                                        std::string_view source_name) {
  std::string prefix(source_name);
  if (!format.json) {
    // Token files often end with a newline, which is not part of the token: "abc\n" yields "abc".
    std::string_view token = TrimSpace(content);
    if (token.empty()) return Error(prefix + std::string(texts::kSubjectTokenEmpty));
    // Copied, because the view points into content, which belongs to the caller.
    return std::string(token);
  }
  auto doc = ParseJsonObject(content);
  if (!doc.ok()) return doc.error().Wrap(prefix + std::string(texts::kCannotParseSubjectToken));
  auto token = StringMember(doc.value(), format.field_name);
  if (!token.ok()) return token.error().Wrap(prefix + std::string(texts::kCannotParseSubjectToken));
  // An empty member is refused here, so the caller gets an error naming the field instead of an
  // empty token. Unlike plain text, the member's value is not trimmed.
  if (token->empty()) {
    return Error(prefix + std::string(texts::kNoSubjectTokenIn) + format.field_name +
                 std::string(texts::kNoSubjectTokenInEnd));
  }
  return token;
}

// Each file supplier starts a thread of its own, so suppliers do not queue behind one another's
// reads.
std::unique_ptr<SubjectTokenSupplier> NewFileSupplier(std::string path, SubjectTokenFormat format) {
  return std::make_unique<FileSupplier>(std::move(path), std::move(format));
}

std::unique_ptr<SubjectTokenSupplier> NewUrlSupplier(
    std::string url, std::vector<std::pair<std::string, std::string>> headers,
    SubjectTokenFormat format) {
  return std::make_unique<UrlSupplier>(std::move(url), std::move(headers), std::move(format));
}

}  // namespace relay::auth
