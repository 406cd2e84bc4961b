#pragma once

namespace relay::app {

// The whole life of the process: load the configuration, build the logger and the routes, serve
// until SIGINT or SIGTERM, then shut down gracefully. Returns the exit status (a fatal record
// ends the process earlier with status 1).
int Run();

}  // namespace relay::app
