/*
 * Runs the service binary in its own temporary directory and observes it through its captured
 * standard output. Starting writes the configuration, launches the child and, if asked, polls the
 * output until a record names the port. The record queries reread the captured output on each call
 * and keep no position, so they can be repeated in any order. The object owns both the process and
 * the directory, and the process must end before the directory is removed. File helpers and a
 * generator for service-account credentials complete it.
 */
#include "support/relay_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/test_ca.h"

namespace relay::testing {

namespace {

constexpr std::string_view kStartingServer = "Starting server";

}  // namespace

// Creates missing parent directories and replaces an existing file. Binary mode keeps the bytes
// exactly as given.
void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The key must be generated first because its PEM text is embedded in the JSON. Both files stay in
// dir, and a failing openssl run throws before any JSON is written.
std::string WriteServiceAccount(const std::string& dir, const std::string& token_uri) {
  const std::string key_path = dir + "/sa-key.pem";
  if (RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                  "-out", key_path},
                 dir + "/openssl.log") != 0) {
    throw std::runtime_error("openssl genpkey failed");
  }
  nlohmann::json sa = {
      {"type", "service_account"},
      {"project_id", "test-project"},
      {"private_key_id", "key-1"},
      {"private_key", ReadFile(key_path)},
      {"client_email", "relay@test-project.iam.gserviceaccount.com"},
      {"client_id", "1234567890"},
      {"token_uri", token_uri},
  };
  const std::string path = dir + "/service-account.json";
  WriteFile(path, sa.dump(2));
  return path;
}

// exchange leaves the source's directory name definitely empty, which a plain string move does not
// promise; the source's destructor would otherwise delete the directory still in use here.
Relay::Relay(Relay&& other) noexcept
    : work_dir_(std::exchange(other.work_dir_, {})),
      process_(std::move(other.process_)),
      port_(other.port_) {
  // Moving from an optional leaves it engaged, so it is emptied explicitly.
  other.process_.reset();
}

Relay::~Relay() {
  process_.reset();  // kills and reaps a child still running, before its directory goes
  if (!work_dir_.empty()) {
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(work_dir_, ignored);
  }
}

Relay Relay::Start(RelayOptions options) {
  Relay relay;
  relay.work_dir_ = MakeTempDir("relay-bb-");
  if (!options.config_yaml.empty()) {
    // This has to happen before the start, since the child runs with work_dir_ as its working
    // directory. If a later step throws, the destructor of relay removes the directory again.
    WriteFile(relay.work_dir_ + "/config/config.yaml", options.config_yaml);
  }
  ProcessOptions p;
  p.program = RELAY_BINARY;
  p.cwd = relay.work_dir_;
  p.args = std::move(options.args);
  p.env = std::move(options.env);
  // The relay must not inherit a proxy from the machine running the tests.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    p.env.emplace_back(v, std::nullopt);
  }
  std::string error;
  relay.process_ = Process::Start(std::move(p), &error);
  if (!relay.process_) throw std::runtime_error("cannot start the relay: " + error);
  // A port of 0 does not throw here; the caller checks listening() and can still examine the
  // output and exit code.
  if (options.wait_until_listening) relay.port_ = relay.WaitForBoundPort();
  return relay;
}

uint16_t Relay::WaitForBoundPort() {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    // The exit check comes before reading the output. If the child has ended, the records read
    // next include everything it wrote; in the opposite order, a final record written in between
    // could be missed.
    const bool ended = process_->Wait(milliseconds(0)).has_value();
    if (std::vector<nlohmann::json> started = Records(kStartingServer); !started.empty()) {
      // Port 0 in the record: the socket could not be opened ("Server failed" follows).
      const nlohmann::json& port = started.front()["port"];
      // A record without "port" yields null and fails the number test. The range test precedes the
      // cast to 16 bits, which would turn 70000 into 4464.
      if (ended || !port.is_number_unsigned() || port.get<uint64_t>() > 65535) return 0;
      // A configured port that could not be opened is named too; "Server failed" follows.
      if (!Records("Server failed").empty()) return 0;
      return static_cast<uint16_t>(port.get<uint64_t>());
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return 0;
    (void)process_->Wait(milliseconds(20));
  }
}

void Relay::ShowOutputOnFailure() const {
  if (!::testing::Test::HasFailure()) return;
  std::cerr << "relay stdout:\n" << Stdout() << "relay stderr:\n" << Stderr();
}

std::vector<nlohmann::json> Relay::Records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Stdout());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    // With exceptions off, a line that does not parse is marked discarded and skipped. This covers
    // a last line the child has only partly written; a later call sees it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> Relay::Records(std::string_view msg) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Records()) {
    // A record without "msg" is treated as having an empty one.
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// The first character alone decides, so a line that starts with a brace but is not valid JSON
// appears neither here nor in Records.
std::vector<std::string> Relay::PlainLines() const {
  std::vector<std::string> out;
  std::istringstream in(Stdout());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '{') out.push_back(line);
  }
  return out;
}

bool Relay::WaitForRecord(std::string_view msg, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Records(msg).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look catches a record written during the final sleep, and makes a zero time-out check
  // once.
  return !Records(msg).empty();
}

std::optional<int> Relay::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  // Once the child is known to have ended no signal is sent, because its process id may belong to
  // another process; the exit code is still returned.
  if (!process_->running()) return process_->Wait(std::chrono::milliseconds(0));
  return process_->Stop(signal, timeout);
}

}  // namespace relay::testing
