#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/raw_http.h"

namespace relay::testing {

// A metrics page as the Prometheus project's own text parser (Debian's
// python3-prometheus-client) reads it.
struct ParsedMetrics {
  std::map<std::string, std::string> types;  // family name (without _total) -> type
  // "name{a=\"x\",b=\"y\"}" (labels sorted by name, as the parser gives them) -> value.
  std::map<std::string, double> samples;

  // The sample's value; nullopt when the page has no such sample.
  std::optional<double> Get(const std::string& name,
                            const std::map<std::string, std::string>& labels = {}) const;
  // The value, or 0 when the sample is absent (a series not yet counted).
  double Count(const std::string& name,
               const std::map<std::string, std::string>& labels = {}) const;
};

// Parses `text`; nullopt (the parser's complaint in `error`) when it is not valid exposition.
std::optional<ParsedMetrics> ParseMetrics(const std::string& text, std::string* error);

// GET /metrics on 127.0.0.1:`port`; nullopt (the reason in `error`) unless it answers 200
// with the text format's content type and a page the parser reads.
std::optional<ParsedMetrics> Scrape(uint16_t port, std::string* error);

// A loopback port held by a bound socket that never listens, with SO_REUSEADDR, so that the
// relay (which binds with SO_REUSEADDR too) can listen on it while no parallel test is handed
// it by the kernel. For listeners that cannot be told to take port 0.
class ReservedPort {
 public:
  ReservedPort();  // throws std::runtime_error when no socket can be bound
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace relay::testing
