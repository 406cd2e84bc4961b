#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/tls_server.h"

namespace relay::testing {

// What the relay under test is told about its store stand-in. It listens on port 0, a port of
// the kernel's choosing that Relay::port() reads from its start-up record.
struct StoreRelayConfig {
  std::string store_origin;      // https://127.0.0.1:N of the store stand-in (the test CA's)
  std::string credentials_path;  // a service-account file naming the token stand-in
  std::string log_level = "info";
  std::string server_lines;  // more lines of the server section, each "  key: value\n"
  std::string google_lines;  // more lines of the google section
  std::string top_lines;     // more top-level sections after google
};

// The YAML configuration for that relay: project "proj", location "loc", dataset "ds", store
// "st" (so the store sees paths below kStoreBase), the test CA trusted.
std::string RelayConfigYaml(const StoreRelayConfig& config);

inline constexpr char kStoreBase[] =
    "/v1/projects/proj/locations/loc/datasets/ds/dicomStores/st/dicomWeb";

// A token service's reply that grants `token` for an hour.
Reply TokenGrant(std::string_view token);

}  // namespace relay::testing
