#pragma once

// The one place that names the Asio flavour used throughout the service.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace relay {
namespace asio = boost::asio;
}  // namespace relay
