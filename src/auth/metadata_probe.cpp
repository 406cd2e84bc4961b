#include "auth/metadata_probe.h"

#include "auth/metadata_server.h"
#include "auth/texts.h"
#include "common/file_read.h"
#include "http/headers.h"
#include "upstream/startup_get.h"

namespace relay::auth {
namespace {

// Blanks around, and the line breaks TrimBlanks keeps at the end, go.
std::string_view TrimLine(std::string_view text) {
  text = http::TrimBlanks(text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return http::TrimBlanks(text);
}

// An account is one line of printable text, or none is known.
std::string AccountFrom(std::string_view body) {
  const std::string_view account = TrimLine(body);
  for (const char ch : account) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) return {};
  }
  return std::string(account);
}

// An email address, or a product name, fits in far less.
constexpr uint64_t kMaxProbeBodyBytes = 4096;

}  // namespace

MetadataProbe ProbeMetadataServer(std::string_view host, std::chrono::milliseconds timeout) {
  MetadataProbe probe;
  http::Headers headers;
  headers.Add(kMetadataFlavorHeader, kMetadataFlavor);
  auto reply = upstream::StartupGet(MetadataEmailUrl(host), headers, timeout, kMaxProbeBodyBytes);
  if (!reply.ok()) {
    probe.cause = reply.error().message();
    return probe;
  }
  if (reply->headers.Get(kMetadataFlavorHeader) != kMetadataFlavor) {
    probe.cause = std::string(texts::kProbeNoFlavor);
    return probe;
  }
  probe.answered = true;
  if (reply->status == 200) probe.account = AccountFrom(reply->body);
  return probe;
}

bool ProductNameIsGoogle(const std::string& product_name_file) {
  auto text = ReadWholeFile(product_name_file, kMaxProbeBodyBytes);
  if (!text.ok()) return false;
  const std::string_view name = TrimLine(*text);  // the kernel writes a line break
  return name == "Google" || name == "Google Compute Engine";
}

}  // namespace relay::auth
