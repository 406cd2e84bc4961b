/*
 * Obtains a subject token by running a configured command and parsing the JSON it prints. Get
 * checks the permission, then looks for a still valid response in the output file, and runs the
 * command only when there is none. Both ways end in ParseExecutableResponse, which reports an
 * expired token with the code kTimeout so that the file path can tell it from a malformed
 * response.
 */
#include "auth/executable_source.h"

#include <boost/asio/thread_pool.hpp>
#include <sstream>
#include <vector>

#include "auth/encoding.h"
#include "auth/file_read.h"
#include "auth/json_reader.h"
#include "auth/process_runner.h"
#include "auth/texts.h"
#include "auth/token_request.h"
#include "common/quote.h"

namespace relay::auth {
namespace {

constexpr std::string_view kPhrase = texts::kExecutableSource;
// 1 MiB, the limit for both the output file and the command's standard output.
constexpr uint64_t kMaxResponseBytes = uint64_t{1} << 20;
constexpr int64_t kSupportedVersion = 1;

constexpr std::string_view kIdTokenType = "urn:ietf:params:oauth:token-type:id_token";
constexpr std::string_view kJwtType = "urn:ietf:params:oauth:token-type:jwt";
constexpr std::string_view kSaml2Type = "urn:ietf:params:oauth:token-type:saml2";

Error Invalid(std::string_view what) {
  return Error(std::string(texts::kInvalidResponsePrefix) + std::string(what));
}

class ExecutableSupplier final : public SubjectTokenSupplier {
 public:
  explicit ExecutableSupplier(ExecutableConfig config) : config_(std::move(config)) {}

  // The context is taken by value so that it lives in the coroutine frame across suspensions;
  // FromOutputFile can borrow it by reference because it is awaited right here.
  asio::awaitable<Result<std::string>> Get(FetchContext ctx) override {
    // Tested before the output file is read, so without the permission a cached response isn't
    // used either.
    if (!config_.allowed) {
      co_return Error(std::string(kPhrase)
                          .append(texts::kExecutablesNotAllowed)
                          .append(kAllowExecutablesVariable)
                          .append(texts::kExecutablesNotAllowedEnd));
    }
    if (!config_.output_file.empty()) {
      auto cached = co_await FromOutputFile(ctx);
      // The value may also be an error: an output file with a malformed response ends the call
      // here and the command doesn't run.
      if (cached) co_return std::move(*cached);
    }

    std::vector<std::string> argv;
    // Splits at whitespace only and gives quotes no meaning: tool "a b" becomes three arguments.
    std::istringstream words(config_.command);
    for (std::string word; words >> word;) argv.push_back(word);
    std::vector<std::string> env = {
        "GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=" + config_.audience,
        "GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" + config_.subject_token_type,
        "GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0",
    };
    if (!config_.impersonated_email.empty()) {
      env.push_back("GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" + config_.impersonated_email);
    }
    // Tells the command where to leave its response, the same path FromOutputFile reads on the
    // next call.
    if (!config_.output_file.empty()) {
      env.push_back("GOOGLE_EXTERNAL_ACCOUNT_OUTPUT_FILE=" + config_.output_file);
    }
    // The abort may have come during the file read. A signal emitted before a handler sits in the
    // slot isn't delivered later, so it has to be tested before the process starts.
    if (ctx.abort && ctx.abort->aborted()) {
      co_return Error(std::string(kPhrase).append(texts::kExecutableStoppedAtTimeLimit),
                      Error::Code::kTimeout);
    }
    // A default-constructed slot is connected to no signal, so without an abort object no
    // cancellation reaches the process through it.
    asio::cancellation_slot slot = ctx.abort ? ctx.abort->slot() : asio::cancellation_slot();
    auto run = co_await RunProcess(std::move(argv), std::move(env), config_.timeout,
                                   kMaxResponseBytes, slot);
    if (!run.ok()) co_return run.error().Wrap(kPhrase);
    // A non-zero status wins over the output, which is then not parsed even if it holds a
    // response.
    if (run->exit_status != 0) {
      co_return Error(std::string(kPhrase)
                          .append(texts::kExitedWithStatus)
                          .append(std::to_string(run->exit_status)));
    }
    // With an output file the expiry becomes mandatory, matching what FromOutputFile demands when
    // it reads a response back.
    auto response =
        ParseExecutableResponse(run->standard_output, ctx.now(), !config_.output_file.empty());
    if (!response.ok()) co_return response.error().Wrap(kPhrase);
    co_return std::move(response->subject_token);
  }

 private:
  // A still valid response the executable left in its output file, so that it need not run.
  // Nullopt when there is none (missing, empty or expired) and the executable should run.
  asio::awaitable<std::optional<Result<std::string>>> FromOutputFile(const FetchContext& ctx) {
    auto content = co_await ReadWholeFileOn(pool_, config_.output_file, kMaxResponseBytes);
    // Any read error counts as having no cached response, not just a missing file.
    if (!content.ok() || content->find_first_not_of(" \t\r\n") == std::string::npos) {
      co_return std::nullopt;
    }
    auto response = ParseExecutableResponse(content.value(), ctx.now(), true);
    if (!response.ok()) {
      // Expiry is the normal end of a cached response, so the command runs again. Other failures
      // are returned, including a well-formed response whose "success" is false.
      if (response.error().code() == Error::Code::kTimeout) co_return std::nullopt;
      co_return Result<std::string>(
          response.error().Wrap(std::string(kPhrase).append(texts::kOutputFile)));
    }
    co_return Result<std::string>(std::move(response->subject_token));
  }

  const ExecutableConfig config_;
  // Declared after config_ and so destroyed first: its destructor joins the thread while the
  // configuration still exists. The single thread handles one file read at a time.
  asio::thread_pool pool_{1};
};

}  // namespace

// Checks version, success, token type, expiry and token in that order and reports the first
// failure, so an expired response counts as expired even when its token is missing too.
Result<ExecutableResponse> ParseExecutableResponse(std::string_view text,
                                                   std::chrono::system_clock::time_point now,
                                                   bool require_expiry) {
  auto doc = ParseJsonObject(text);
  if (!doc.ok()) return doc.error().Wrap(texts::kInvalidResponse);
  const Json& r = doc.value();

  auto version = IntegerMember(r, "version");
  if (!version.ok()) return version.error().Wrap(texts::kInvalidResponse);
  // The Result wraps an optional: one star tests presence, two give the number, so a missing
  // version and a version of 0 get different errors. "success" below works the same way.
  if (!*version) return Invalid(texts::kMissingVersion);
  if (**version < 1 || **version > kSupportedVersion) {
    return Invalid(std::string(texts::kUnsupportedVersion) + std::to_string(**version));
  }
  auto success = BoolMember(r, "success");
  if (!success.ok()) return success.error().Wrap(texts::kInvalidResponse);
  if (!*success) return Invalid(texts::kMissingSuccess);

  if (!**success) {
    auto code = StringMember(r, "code");
    auto message = StringMember(r, "message");
    // A failure report has to carry both a code and a message; otherwise the response itself is
    // called invalid.
    if (!code.ok() || !message.ok() || code->empty() || message->empty()) {
      return Invalid(texts::kUnsuccessfulNeedsCode);
    }
    return Error(std::string(texts::kFailedWithCode)
                     .append(Quote(code.value()))
                     .append(texts::kCodeMessageSeparator)
                     .append(Quote(message.value())));
  }

  auto token_type = StringMember(r, "token_type");
  if (!token_type.ok()) return token_type.error().Wrap(texts::kInvalidResponse);
  // The token type decides which member holds the token; it is read only after the expiry has been
  // checked.
  const char* token_member = nullptr;
  if (*token_type == kIdTokenType || *token_type == kJwtType) {
    token_member = "id_token";
  } else if (*token_type == kSaml2Type) {
    token_member = "saml_response";
  } else if (token_type->empty()) {
    return Invalid(texts::kMissingTokenType);
  } else {
    return Invalid(std::string(texts::kUnsupportedTokenType) + Quote(token_type.value()));
  }

  auto expiration = IntegerMember(r, "expiration_time");
  if (!expiration.ok()) return expiration.error().Wrap(texts::kInvalidResponse);
  ExecutableResponse out;
  if (*expiration) {
    out.expiry = FromUnixSeconds(**expiration);
    // The expiry instant itself counts as expired: with now at 1000 seconds, 1000 is refused and
    // 1001 accepted. An expiry that is present is checked even when it isn't required.
    if (*out.expiry <= now) {
      return Error(std::string(texts::kTokenExpired), Error::Code::kTimeout);
    }
  } else if (require_expiry) {
    return Invalid(texts::kMissingExpirationTime);
  }

  auto token = StringMember(r, token_member);
  if (!token.ok()) return token.error().Wrap(texts::kInvalidResponse);
  if (token->empty())
    return Invalid(std::string(texts::kMissingMemberOpen)
                       .append(token_member)
                       .append(texts::kMissingMemberClose));
  out.subject_token = std::move(token.value());
  return out;
}

std::unique_ptr<SubjectTokenSupplier> NewExecutableSupplier(ExecutableConfig config) {
  return std::make_unique<ExecutableSupplier>(std::move(config));
}

}  // namespace relay::auth
