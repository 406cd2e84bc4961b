#include "api/handlers/healthcheck.h"

#include <cstdio>

#include "api/handlers/json_reply.h"
#include "api/texts.h"

namespace relay::api::handlers {

std::string LocalRfc3339(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) {
    // Beyond what the C library can represent; fall back to UTC rather than fail a probe.
    gmtime_r(&when, &local);
    local.tm_gmtoff = 0;
  }
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text, n > 0 ? static_cast<size_t>(n) : 0);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  // Seconds of an offset (old local mean times) are dropped, as RFC 3339 has no place for them.
  long minutes = offset / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  n = std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  out.append(text, n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

asio::awaitable<void> HealthCheck(server::ResponseWriter& w, server::Request& /*r*/) {
  std::string timestamp = LocalRfc3339(std::time(nullptr));
  WriteJsonReply(w, {{texts::kHealthStatusKey, texts::kHealthStatusOk},
                     {texts::kHealthTimestampKey, timestamp}});
  co_return;
}

}  // namespace relay::api::handlers
