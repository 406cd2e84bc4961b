#pragma once

// A blocking HTTP/2 peer for tests that need frame-level control: it writes frames by hand
// (header blocks compressed with nghttp2's HPACK encoder), so it can also break the rules a
// well-behaved client keeps (too many streams, resets in bulk, endless CONTINUATION frames).
// Over TLS (ALPN "h2", the test CA trusted) or cleartext with prior knowledge. Every read waits
// at most the peer's time-out.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::testing {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

// What came back on one stream.
struct H2Reply {
  int status = 0;
  H2Fields headers;  // regular fields, lower-case names
  std::string body;
  bool ended = false;             // END_STREAM received
  std::optional<uint32_t> reset;  // RST_STREAM error code received

  std::string Header(std::string_view name) const;
};

class H2Peer {
 public:
  enum : uint8_t {
    kData = 0,
    kHeaders = 1,
    kRstStream = 3,
    kSettings = 4,
    kPing = 6,
    kGoaway = 7,
    kWindowUpdate = 8,
    kContinuation = 9
  };
  enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

  // Connects to 127.0.0.1:port. With `ca_file`, over TLS offering `alpn` (empty: offers
  // nothing); without, cleartext. Null when the connection or handshake fails.
  static std::unique_ptr<H2Peer> Connect(
      uint16_t port, const std::string& ca_file = "", std::string_view alpn = "h2",
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  H2Peer() = default;  // unconnected: use Connect
  ~H2Peer();
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // The protocol ALPN agreed on ("" for none or cleartext), and the certificate the server
  // presented, as DER.
  const std::string& alpn() const { return alpn_; }
  const std::string& peer_certificate() const { return peer_cert_; }

  // The client preface, SETTINGS (a large window) and a connection WINDOW_UPDATE.
  bool Start();
  // A request's header block: :method, :scheme, :authority, :path, then `extra`. The block is
  // cut into a HEADERS frame and CONTINUATION frames of at most `frame_size` bytes.
  bool Request(int32_t id, std::string_view method, std::string_view path,
               const H2Fields& extra = {}, bool end_stream = true, size_t frame_size = 16384);
  // DATA frames regardless of the server's windows.
  bool Data(int32_t id, std::string_view bytes, bool end_stream);
  // A body sent as the server's flow-control windows allow, reading frames (window updates)
  // while they are closed.
  bool SendBody(int32_t id, std::string_view bytes);
  bool Reset(int32_t id, uint32_t code = 8 /* CANCEL */);
  // Any frame, as given.
  bool Frame(uint8_t type, uint8_t flags, int32_t id, std::string_view payload);
  // Appends the HPACK encoding of `fields` (the encoder's state moves on).
  std::string Encode(const H2Fields& fields);

  // Reads frames until `done` holds, the connection ends or the time-out passes; true when
  // `done` held.
  bool ReadUntil(const std::function<bool()>& done);
  // Reads until the stream has ended or been reset.
  bool ReadStream(int32_t id);

  std::map<int32_t, H2Reply>& replies() { return replies_; }
  const std::optional<uint32_t>& goaway() const { return goaway_; }  // its error code
  bool closed() const { return closed_; }
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS, once its SETTINGS arrived.
  std::optional<uint32_t> max_concurrent_streams() const { return max_streams_; }

 private:
  bool Write(std::string_view bytes);
  // One frame's bytes; false when the connection ended or went silent.
  bool ReadFrame();
  bool ReadExactly(char* out, size_t n);
  void OnHeaderBlock(int32_t id, const std::string& block);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string alpn_;
  std::string peer_cert_;
  void* deflater_ = nullptr;  // nghttp2_hd_deflater
  void* inflater_ = nullptr;  // nghttp2_hd_inflater
  std::map<int32_t, H2Reply> replies_;
  std::map<int32_t, std::string> blocks_;  // header blocks awaiting their CONTINUATION
  std::optional<uint32_t> goaway_;
  std::optional<uint32_t> max_streams_;
  bool closed_ = false;
  // What the server lets us send: on the connection, per stream, for a new stream.
  int64_t connection_window_ = 65535;
  int64_t initial_window_ = 65535;
  std::map<int32_t, int64_t> stream_windows_;
};

}  // namespace relay::testing
