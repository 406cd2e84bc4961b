/*
 * Splits a compact token and decodes its parts, without judging signature or claims. ParseJwt
 * checks size and dots before it decodes anything, runs header and claims through ParseObject, and
 * then reads the header fields. What it returns proves nothing until the signature has been
 * verified over signing_input.
 */
#include "signin/jwt.h"

#include <optional>

#include "signin/base64url.h"
#include "signin/texts.h"

namespace relay::signin {
namespace {

std::optional<nlohmann::json> ParseObject(std::string_view encoded) {
  std::optional<std::string> text = DecodeBase64Url(encoded);
  if (!text) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

Result<Jwt> ParseJwt(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return Error(std::string(texts::kTokenTooLarge));
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return Error(std::string(texts::kMalformedToken));
  const size_t second = token.find('.', first + 1);
  // Exactly two dots are needed: "a.b" and "a.b.c.d" both fail.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Error(std::string(texts::kMalformedToken));
  }
  if (first > kMaxHeaderBytes) return Error(std::string(texts::kTokenTooLarge));
  Jwt jwt;
  std::optional<nlohmann::json> header = ParseObject(token.substr(0, first));
  // For "aa.bbb.cc" the dots are at 2 and 6, so the length is 6 - 2 - 1 = 3.
  std::optional<nlohmann::json> claims = ParseObject(token.substr(first + 1, second - first - 1));
  std::optional<std::string> signature = DecodeBase64Url(token.substr(second + 1));
  if (!header || !claims || !signature || signature->empty()) {
    return Error(std::string(texts::kMalformedToken));
  }
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return Error(std::string(texts::kMalformedToken));
  if (const auto kid = header->find("kid"); kid != header->end()) {
    if (!kid->is_string()) return Error(std::string(texts::kMalformedToken));
    jwt.kid = kid->get<std::string>();
  }
  // Extensions that must be understood: none is.
  if (header->contains("crit")) return Error(std::string(texts::kUnsupportedHeader));
  // `alg` points into the header, so its text is copied out before the header is moved.
  jwt.alg = alg->get<std::string>();
  jwt.header = std::move(*header);
  jwt.claims = std::move(*claims);
  // The signature covers the encoded text exactly as received; encoding the parsed JSON again
  // could give other bytes.
  jwt.signing_input = std::string(token.substr(0, second));
  jwt.signature = std::move(*signature);
  return jwt;
}

}  // namespace relay::signin
