/*
 * Lets tests verify tokens without a network or real time. A Harness joins a Verifier to a fake
 * transport, whose requests Respond() answers from the key set, cache header or fixed reply that
 * the test has set. Verify() runs one verification to its end on the harness's own io_context, so
 * tests can call it like a plain function. The fields that shape the replies are guarded by a
 * mutex, and the two clocks start at fixed points and move only through the Advance calls.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "signin/verifier.h"
#include "support/fake_transport.h"
#include "support/signing_keys.h"

namespace relay::signin::test {

using nlohmann::json;
using testing::SigningKey;

inline constexpr char kIssuer[] = "https://accounts.example.test";
inline constexpr char kAudience[] = "viewer-client-id";
inline constexpr char kJwksUrl[] = "https://accounts.example.test/jwks";
inline constexpr int64_t kNow = 1'800'000'000;  // the wall clock of every test

// Keys made once for the whole test program: RSA key generation takes a while.
struct Keys {
  SigningKey rsa = SigningKey::Rsa("rsa-1");
  SigningKey rsa2 = SigningKey::Rsa("rsa-2");
  SigningKey p256 = SigningKey::Ec("ec-256", "P-256");
  SigningKey p384 = SigningKey::Ec("ec-384", "P-384");
  // The local static is built on first use, exactly once even with several threads, and is const
  // because all tests share it.
  static const Keys& Get() {
    static const Keys keys;
    return keys;
  }
};

// A verifier whose key set comes from a fake HTTPS client, with clocks the test moves.
class Harness {
 public:
  // The responder and both clocks capture `this`, so a Harness must stay where it was built; its
  // mutex already rules out copying and moving.
  explicit Harness(Settings settings = DefaultSettings()) : settings_(std::move(settings)) {
    SetKeySet({Keys::Get().rsa.Jwk(), Keys::Get().p256.Jwk(), Keys::Get().p384.Jwk()});
    transport.SetResponder([this](const upstream::Request& request) { return Respond(request); });
    verifier.emplace(
        settings_, transport, logger, [this] { return wall(); }, [this] { return steady(); });
  }

  static Settings DefaultSettings() {
    Settings s;
    s.mode = Mode::kOidc;
    s.rules.issuer = kIssuer;
    s.rules.audiences = {kAudience};
    s.keys.jwks_url = kJwksUrl;
    return s;
  }

  // Claims valid now, for `sub`.
  static json Claims(std::string sub = "user-1") {
    return {{"iss", kIssuer},
            {"aud", kAudience},
            {"sub", std::move(sub)},
            {"iat", kNow - 10},
            {"exp", kNow + 3600}};
  }
  // The header's kid is taken from the key, while `alg` is free, so a test can pair a key with any
  // algorithm name.
  static std::string Token(const SigningKey& key, std::string_view alg, const json& claims) {
    return testing::MakeJwt({{"alg", std::string(alg)}, {"kid", key.kid()}, {"typ", "JWT"}}, claims,
                            key);
  }

  Decision Verify(std::string token) {
    std::optional<Decision> out;
    asio::co_spawn(io, Into(out, *verifier, std::move(token)), asio::detached);
    // A context that has run out of work stays stopped, and a second run() would return at once
    // without this.
    io.restart();
    io.run();
    // `out` stays empty if the coroutine ended by an exception, which asio::detached discards.
    return out.value_or(Decision{Decision::Outcome::kUnavailable, "never finished", {}});
  }

  void SetKeySet(std::vector<json> jwks) {
    std::lock_guard lock(mu_);
    key_set_ = json{{"keys", std::move(jwks)}}.dump();
  }
  // A reply set here takes the place of the generated key set until nullopt is passed.
  void SetKeySetReply(std::optional<testing::FakeReply> reply) {
    std::lock_guard lock(mu_);
    key_set_reply_ = std::move(reply);
  }
  void SetMaxAge(std::string cache_control) {
    std::lock_guard lock(mu_);
    cache_control_ = std::move(cache_control);
  }
  size_t Fetches(std::string_view url) const {
    size_t n = 0;
    for (const auto& r : transport.requests()) n += r.url == url ? 1 : 0;
    return n;
  }

  // Ages the key set without bringing tokens closer to expiry; AdvanceWall does the opposite.
  void Advance(std::chrono::seconds d) { steady_offset_ += d; }
  void AdvanceWall(std::chrono::seconds d) { wall_offset_ += d; }

  testing::FakeTransport transport;
  log::Logger logger{log::Level::kFatal};
  asio::io_context io;
  std::optional<Verifier> verifier;

 private:
  // The token is taken by value so that it lives in the coroutine's frame; `out` and `v` are
  // references and must outlast the coroutine.
  static asio::awaitable<void> Into(std::optional<Decision>& out, const Verifier& v,
                                    std::string token) {
    out = co_await v.Verify(std::move(token));
  }

  testing::FakeReply Respond(const upstream::Request& request) {
    std::lock_guard lock(mu_);
    if (request.url == kJwksUrl) {
      // The fixed reply is returned as it stands, without the Cache-Control value held here.
      if (key_set_reply_) return *key_set_reply_;
      return testing::Reply(200, key_set_, {{"Cache-Control", cache_control_}});
    }
    if (request.url == std::string(kIssuer) + "/.well-known/openid-configuration") {
      return testing::Reply(200, json{{"issuer", kIssuer}, {"jwks_uri", kJwksUrl}}.dump());
    }
    return testing::Reply(404, "not found");
  }

  std::chrono::system_clock::time_point wall() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) + wall_offset_;
  }
  std::chrono::steady_clock::time_point steady() const {
    // Starting at 1000 hours keeps a default-constructed time point far in the past.
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + steady_offset_;
  }

  Settings settings_;
  std::mutex mu_;
  std::string key_set_;
  std::string cache_control_ = "max-age=3600";
  std::optional<testing::FakeReply> key_set_reply_;
  std::chrono::seconds steady_offset_{0};
  std::chrono::seconds wall_offset_{0};
};

}  // namespace relay::signin::test
