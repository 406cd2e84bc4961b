/*
 * Fills a Request from the callbacks of Beast's parser and holds the body to its limit. The
 * request line and header fields come first, then the declared length, then the body pieces, plain
 * or chunked, which all pass through Take. Its byte count runs on when the sink is changed, so the
 * limit covers the whole body.
 */
#include "server/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <new>
#include <stdexcept>

#include "http/headers.h"

namespace relay::server {
namespace {

std::string_view View(boost::beast::string_view v) { return std::string_view(v.data(), v.size()); }

}  // namespace

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code& ec) {
  ec = {};
  request_.method.assign(View(method));
  request_.target.assign(View(target));
  request_.version = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code& ec) {
  ec = {};
  if (header_done_) return;  // a trailer field
  std::string_view n = View(name);
  if (http::EqualsIgnoreCase(n, "Host")) {
    // The first Host line is kept; later ones are only counted.
    if (++host_lines_ == 1) request_.host.assign(View(value));
    return;
  }
  // Framing belongs to the server; a handler copying headers onward must not see it.
  if (http::EqualsIgnoreCase(n, "Transfer-Encoding")) {
    ++transfer_encoding_lines_;
    // Here the last line's value stays, with the count telling whether there were several.
    transfer_encoding_.assign(View(value));
    return;
  }
  request_.headers.Add(n, View(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  ec = {};
  // A chunked body declares no length, so Take alone bounds it.
  if (!length || out_ == nullptr) return;
  if (*length > limit_) {
    ec = boost::beast::http::error::body_limit;
    return;
  }
  if (!reserve_) return;
  try {
    out_->reserve(out_->size() + static_cast<size_t>(*length));
  } catch (const std::bad_alloc&) {
    // Grows as it fills instead.
  } catch (const std::length_error&) {
  }
}

std::size_t RequestParser::Take(string_view body, error_code& ec) {
  ec = {};
  // Tested first because a new sink may set a limit below what has arrived, and the subtraction
  // would wrap. With limit 10 and 8 received, 2 more bytes pass and 3 fail.
  if (received_ > limit_ || body.size() > limit_ - received_) {
    ec = boost::beast::http::error::body_limit;
    return 0;
  }
  if (out_ != nullptr) {
    try {
      out_->append(body.data(), body.size());
    } catch (const std::bad_alloc&) {
      ec = boost::beast::http::error::buffer_overflow;
      return 0;
    } catch (const std::length_error&) {
      ec = boost::beast::http::error::buffer_overflow;
      return 0;
    }
  }
  received_ += body.size();
  return body.size();
}

}  // namespace relay::server
