/*
 * Performs one blocking GET through a libcurl easy handle that lives only for the call. StartupGet
 * builds the header list, sets the options and runs the transfer; meanwhile curl calls OnHeader
 * and OnBody on the same thread, and both write into one Collected on the stack. Once the transfer
 * succeeds, its headers and body are moved into the Response. An HTTP error status such as 404 is
 * still a Response; an Error means that the request could not be made or completed.
 */
#include "upstream/startup_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/quote.h"
#include "http/headers.h"
#include "http/status_text.h"
#include "upstream/call_errors.h"
#include "upstream/hop_limits.h"

namespace relay::upstream {
namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Collected {
  uint64_t max_body_bytes = 0;
  size_t header_bytes = 0;
  bool header_too_large = false;
  http::Headers headers;
  std::string body;
};

// Called by curl once per header line, line ending included. The byte count is not reset when a
// new status line clears the headers, so the limit covers interim replies and the final one
// together. A line without a name before a colon, such as the blank one that ends the block, is
// counted and otherwise ignored.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const size_t n = size * count;
  collected->header_bytes += n;
  if (collected->header_bytes > kMaxReplyHeaderBytes) {
    collected->header_too_large = true;
    return 0;  // ends the transfer
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line (after a 1xx reply) starts the header block afresh.
  if (line.starts_with("HTTP/")) {
    collected->headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    collected->headers.Add(http::TrimBlanks(line.substr(0, colon)),
                           http::TrimBlanks(line.substr(colon + 1)));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  size_t n = size * count;
  // Cannot wrap below zero, since the append never goes past max_body_bytes. With a bound of 10
  // and 8 bytes held, a piece of 5 adds 2.
  uint64_t room = collected->max_body_bytes - collected->body.size();
  collected->body.append(data, static_cast<size_t>(std::min<uint64_t>(room, n)));
  // The full count is reported even when the piece was cut: a smaller one would make curl fail the
  // transfer, whereas an overlong body is meant to be truncated.
  return n;
}

}  // namespace

Result<Response> StartupGet(std::string_view url, const http::Headers& headers,
                            std::chrono::milliseconds timeout, uint64_t max_body_bytes) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)global_init;
  const std::string op = "Get " + Quote(url);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error(op + ": cannot create the request");
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const http::HeaderField& h : headers) {
    std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Error(op + ": cannot create the request");
    // curl_slist_append returns the head of the list, which changes only on the first append, so
    // ownership is taken once. When an append fails, the lines already added are still freed by
    // `list`.
    if (!list) list.reset(next);
  }
  Collected collected;
  collected.max_body_bytes = max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);
  CURL* e = easy.get();
  bool ok = true;
  // After the first failure the remaining options are skipped, and one check of `ok` covers them
  // all. `auto` keeps the argument's exact type, which the variadic curl_easy_setopt depends on;
  // hence 1L rather than 1.
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&collected));
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&collected));
  if (!ok) return Error(op + ": cannot create the request");
  CURLcode code = curl_easy_perform(e);
  // Tested before `code`, because curl reports a callback that stopped the transfer as a plain
  // write error, which would hide the real cause.
  if (collected.header_too_large)
    return Error(op + ": " + HeaderBlockLimitCause(kMaxReplyHeaderBytes));
  if (code != CURLE_OK) {
    std::string cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return Error(op + ": " + cause,
                 code == CURLE_OPERATION_TIMEDOUT ? Error::Code::kTimeout : Error::Code::kGeneric);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<int>(status);
  response.status_text = http::StatusLine(response.status);
  response.headers = std::move(collected.headers);
  response.body = std::move(collected.body);
  return response;
}

}  // namespace relay::upstream
