#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/subject_token.h"

namespace relay::auth {

inline constexpr const char* kAllowExecutablesVariable =
    "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES";

struct ExecutableConfig {
  std::string command;  // split at white space; no shell
  std::chrono::milliseconds timeout{30000};
  std::string output_file;  // optional cache of the executable's response
  // Handed to the executable in its environment.
  std::string audience;
  std::string subject_token_type;
  std::string impersonated_email;
  // Running executables is opted into by the operator (GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES).
  bool allowed = false;
};

// A subject token from an executable's JSON response (version, success, token_type, id_token or
// saml_response, expiration_time; code and message when it failed).
std::unique_ptr<SubjectTokenSupplier> NewExecutableSupplier(ExecutableConfig config);

struct ExecutableResponse {
  std::string subject_token;
  std::optional<std::chrono::system_clock::time_point> expiry;
};
// Reads a response; `require_expiry` when an output file is configured. An expired token is an
// error with Error::Code::kTimeout, so that a cached response can be told from a broken one.
Result<ExecutableResponse> ParseExecutableResponse(std::string_view text,
                                                   std::chrono::system_clock::time_point now,
                                                   bool require_expiry);

}  // namespace relay::auth
