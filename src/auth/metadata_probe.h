#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace relay::auth {

// What one start-up look at a metadata server found.
struct MetadataProbe {
  // A reply came and carried "Metadata-Flavor: Google".
  bool answered = false;
  // The default service account's email, when the server gave it.
  std::string account;
  // Why it did not answer: the failed call, or the reply that lacked the header.
  std::string cause;
};

// Asks the metadata server at `host` for the default service account's email, on the calling
// thread and waiting for the reply at most `timeout`: for start-up only, never on an I/O thread.
MetadataProbe ProbeMetadataServer(std::string_view host, std::chrono::milliseconds timeout);

// Whether the machine's product name (the DMI file at `product_name_file`) says it is a Google
// machine, which has a metadata server even when it did not answer in time.
bool ProductNameIsGoogle(const std::string& product_name_file);

}  // namespace relay::auth
