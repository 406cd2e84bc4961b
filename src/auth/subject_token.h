#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/fetch_context.h"

namespace relay::auth {

// Where an external account's subject token comes from.
class SubjectTokenSupplier {
 public:
  virtual ~SubjectTokenSupplier() = default;
  virtual asio::awaitable<Result<std::string>> Get(FetchContext ctx) = 0;
};

// How the token is laid out in what the source returns: the whole text, or one member of a
// JSON object.
struct SubjectTokenFormat {
  bool json = false;
  std::string field_name;  // for json
};

// The token in `content`. Errors name the source, never the content.
Result<std::string> ExtractSubjectToken(std::string_view content, const SubjectTokenFormat& format,
                                        std::string_view source_name);

// Reads the file at every request, so that a rotated token is picked up.
std::unique_ptr<SubjectTokenSupplier> NewFileSupplier(std::string path, SubjectTokenFormat format);
// GETs the URL with the given headers at every request.
std::unique_ptr<SubjectTokenSupplier> NewUrlSupplier(
    std::string url, std::vector<std::pair<std::string, std::string>> headers,
    SubjectTokenFormat format);

}  // namespace relay::auth
