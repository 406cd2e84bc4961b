#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/request.h"

namespace relay::server {

// Beast's request parser, with the head written straight into a Request and the body
// appended straight into the string a handler hands over: header lines keep the order they
// came in (values of any size up to the header bound), and body bytes are copied once, from
// the socket buffer to their destination. Trailer fields after a chunked body are dropped: they
// arrive after the request was handed over (and after any front proxy checked its headers),
// so they never join the request's headers.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `request` receives method, target, version, host and the other header lines; it must
  // outlive the parser's use.
  explicit RequestParser(Request& request) : request_(request) {}

  // Where body bytes go from now on: appended to `out` (nullptr drops them) as long as the
  // body so far stays within `limit` bytes; crossing it fails with server::error::body_limit.
  // `reserve` makes room in `out` for a declared length at the body's start; a sink that takes
  // one piece of a large body turns it off.
  void SetBodySink(std::string* out, uint64_t limit, bool reserve = true) {
    out_ = out;
    limit_ = limit;
    reserve_ = reserve;
  }
  uint64_t body_received() const { return received_; }

  int host_lines() const { return host_lines_; }
  int transfer_encoding_lines() const { return transfer_encoding_lines_; }
  const std::string& transfer_encoding() const { return transfer_encoding_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override {
    ec = {};
    header_done_ = true;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t Take(string_view body, error_code& ec);

  Request& request_;
  std::string* out_ = nullptr;
  uint64_t limit_ = UINT64_MAX;
  bool reserve_ = true;
  uint64_t received_ = 0;
  bool header_done_ = false;  // fields from now on are a chunked body's trailer
  int host_lines_ = 0;
  int transfer_encoding_lines_ = 0;
  std::string transfer_encoding_;
};

}  // namespace relay::server
