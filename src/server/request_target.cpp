/*
 * Cuts a request-line target into views of the caller's text, copying nothing and checking neither
 * host nor path. The forms are tried in a fixed order: "*", a leading slash, a scheme, and last
 * the bare authority of CONNECT. SplitQuery does the path and query cut for both forms that have
 * them.
 */
#include "server/request_target.h"

namespace relay::server {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a leading "scheme://", or 0 when the text does not begin with one.
size_t SchemePrefix(std::string_view t) {
  if (t.empty() || !IsAlpha(t[0])) return 0;
  size_t i = 1;
  while (i < t.size() &&
         (IsAlpha(t[i]) || IsDigit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  if (t.substr(i, 3) != "://") return 0;
  return i + 3;
}

void SplitQuery(std::string_view rest, RequestTarget& out) {
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.raw_path = rest;
    return;
  }
  out.raw_path = rest.substr(0, q);
  out.raw_query = rest.substr(q + 1);
  // Tells "/p?" from "/p", since raw_query is empty for both.
  out.has_query = true;
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target, std::string_view method) {
  RequestTarget out;
  if (target.empty()) return std::nullopt;
  if (target == "*") {
    out.raw_path = target;
    out.asterisk = true;
    return out;
  }
  if (target[0] == '/') {
    SplitQuery(target, out);
    return out;
  }
  if (size_t n = SchemePrefix(target); n != 0) {
    std::string_view rest = target.substr(n);
    size_t end = rest.find_first_of("/?");
    out.authority = rest.substr(0, end);
    SplitQuery(end == std::string_view::npos ? std::string_view() : rest.substr(end), out);
    return out;
  }
  if (method == "CONNECT") {
    out.authority = target;
    return out;
  }
  return std::nullopt;
}

}  // namespace relay::server
