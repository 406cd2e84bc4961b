#pragma once

#include <string_view>

// The service's lifecycle texts: the lines it logs while starting, serving and stopping.
// Operators' alerts and dashboards match them byte for byte: none of these may change.
namespace relay::app::texts {

// Written plainly to standard error before a logger exists.
inline constexpr std::string_view kFailedToLoadConfig =
    "Failed to load configuration: ";  // + the error

// Log messages.
inline constexpr std::string_view kLogStartingServer = "Starting server";
inline constexpr std::string_view kLogShuttingDown = "Shutting down server...";
inline constexpr std::string_view kLogServerExiting = "Server exiting";
inline constexpr std::string_view kLogServerFailed = "Server failed";
inline constexpr std::string_view kLogHttpsClientFailed = "Failed to initialize HTTPS client";

}  // namespace relay::app::texts
