/*
 * Turns a metrics page into maps by handing it to a Python parser script in a child process and
 * reading back the JSON the script prints. A scrape fetches the page over a raw HTTP connection,
 * checks status and content type, and passes the body on to the same parsing path. Storing and
 * looking up samples build their map key with one shared function, so the two must stay in step.
 * The port reservation at the end is independent of the parsing and holds its socket for the
 * lifetime of the object.
 */
#include "support/prometheus_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/process.h"
#include "support/relay_process.h"

namespace relay::testing {
namespace {

// The map iterates in label order, so the order in which a caller lists labels does not matter:
// name up with b=2 and a=1 gives up{a="1",b="2"}. Values are inserted as they are, without
// escaping.
std::string Key(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string key = name;
  if (labels.empty()) return key;
  key.push_back('{');
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) key.push_back(',');
    first = false;
    key.append(label).append("=\"").append(value).append("\"");
  }
  key.push_back('}');
  return key;
}

// JSON has no literals for infinities or NaN, so those values arrive as strings. A string other
// than the two infinities becomes NaN, which compares unequal even to itself.
double Number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  const std::string text = value.get<std::string>();
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::optional<double> ParsedMetrics::Get(const std::string& name,
                                         const std::map<std::string, std::string>& labels) const {
  auto found = samples.find(Key(name, labels));
  if (found == samples.end()) return std::nullopt;
  return found->second;
}

double ParsedMetrics::Count(const std::string& name,
                            const std::map<std::string, std::string>& labels) const {
  return Get(name, labels).value_or(0);
}

std::optional<ParsedMetrics> ParseMetrics(const std::string& text, std::string* error) {
  // mkdtemp replaces the X's in place, so this must be a writable array, and dir points into it.
  char dir_template[] = "/tmp/relay-metrics-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string path = std::string(dir) + "/metrics.txt";
  WriteFile(path, text);
  ProcessOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(RELAY_SOURCE_DIR) + "/tests/support/parse_metrics.py", path};
  auto python = Process::Start(std::move(options));
  std::optional<int> status = python ? python->Wait(std::chrono::seconds(30)) : std::nullopt;
  std::string out = python ? python->Stdout() : "";
  std::string err = python ? python->Stderr() : "cannot start /usr/bin/python3";
  ::unlink(path.c_str());
  ::rmdir(dir);
  // An empty optional is unequal to 0, so a failed start, a time-out and a non-zero exit all end
  // here.
  if (status != 0) {
    if (error != nullptr) *error = "the Prometheus parser refused the page: " + err;
    return std::nullopt;
  }
  const nlohmann::json parsed = nlohmann::json::parse(out);
  ParsedMetrics metrics;
  for (const auto& [name, type] : parsed["families"].items()) {
    metrics.types[name] = type.get<std::string>();
  }
  for (const auto& sample : parsed["samples"]) {
    std::map<std::string, std::string> labels;
    for (const auto& [label, value] : sample[1].items()) labels[label] = value.get<std::string>();
    // If two samples have the same name and labels, the later one replaces the earlier.
    metrics.samples[Key(sample[0].get<std::string>(), labels)] = Number(sample[2]);
  }
  return metrics;
}

std::optional<ParsedMetrics> Scrape(uint16_t port, std::string* error) {
  std::optional<RawReply> reply =
      RoundTrip(port, "GET /metrics HTTP/1.1\r\nHost: metrics\r\nConnection: close\r\n\r\n");
  if (!reply || reply->status != 200 ||
      reply->Header("Content-Type") != "text/plain; version=0.0.4; charset=utf-8") {
    if (error != nullptr) {
      *error = reply ? "GET /metrics answered " + reply->status_line + " " +
                           reply->Header("Content-Type")
                     : "GET /metrics: no reply";
    }
    return std::nullopt;
  }
  return ParseMetrics(reply->body, error);
}

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // SO_REUSEADDR has to be set before bind. The address still has port 0 at that point, so the
  // kernel picks a free port, and getsockname then writes the chosen one back into addr.
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() { ::close(fd_); }

}  // namespace relay::testing
