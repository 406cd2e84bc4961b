#pragma once

namespace relay::app {

// --check: loads the configuration and the credentials, obtains a token and makes one search in
// the store (GET <store>/studies?limit=1) through the service's own HTTPS client and store
// client, printing each step and its outcome on standard output as it ends. Opens no port.
// Bounded in time: each network step has its own time-out. Returns the exit status, 0 when
// every step passed and 1 otherwise.
int RunCheck();

}  // namespace relay::app
