#pragma once

#include <optional>
#include <string_view>

namespace relay::server {

// The parts of a request-line target. Views point into the target text.
struct RequestTarget {
  std::string_view raw_path;   // still percent-encoded; empty for authority form
  std::string_view raw_query;  // after the first '?', empty when none
  bool has_query = false;
  std::string_view authority;  // host[:port] of an absolute-form or authority-form target
  bool asterisk = false;       // the target "*"
};

// Splits a target in origin form ("/p?q"), absolute form ("http://h/p?q"), authority form (only
// for CONNECT) or the asterisk form. Returns nullopt for anything else. A "//x" origin-form path
// stays a path: there is no authority without a scheme.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target, std::string_view method);

}  // namespace relay::server
