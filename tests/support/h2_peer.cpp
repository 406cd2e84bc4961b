/*
 * Speaks HTTP/2 over one blocking socket, with or without TLS, building and parsing the frames
 * itself and leaving only header compression to nghttp2. Connect must come first, then Start, then
 * requests. Outgoing calls end in Frame and Write; incoming frames are handled one at a time by
 * ReadFrame, which files them by stream in replies_, answers SETTINGS and PING, and keeps the send
 * windows that SendBody obeys. Nothing is read in the background, so replies and windows change
 * only inside ReadUntil, ReadStream or SendBody. A failed read or write sets closed_, after which
 * ReadUntil reads no more.
 */
#include "support/h2_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace relay::testing {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Appends the value in network byte order, the high byte first, as HTTP/2 writes its integers.
void Put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Each shifted byte is widened to unsigned first, since a byte of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Returns the first exact match, so `name` must be lower-case; a missing field and an empty one
// both give "".
std::string H2Reply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

std::unique_ptr<H2Peer> H2Peer::Connect(uint16_t port, const std::string& ca_file,
                                        std::string_view alpn, std::chrono::milliseconds timeout) {
  // A TLS write to a connection the server closed must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  auto peer = std::make_unique<H2Peer>();
  peer->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (peer->fd_ < 0) return nullptr;
  // The time-out is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It
  // bounds each socket operation, not a whole exchange.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(peer->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(peer->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(peer->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On this and the later early returns the unique_ptr destroys the peer, whose destructor frees
  // whatever has been set up so far.
  if (::connect(peer->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  if (!ca_file.empty()) {
    peer->ctx_ = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(peer->ctx_, ca_file.c_str(), nullptr) != 1) return nullptr;
    SSL_CTX_set_verify(peer->ctx_, SSL_VERIFY_PEER, nullptr);
    peer->ssl_ = SSL_new(peer->ctx_);
    SSL_set_fd(peer->ssl_, peer->fd_);
    // With SSL_VERIFY_PEER set, the handshake fails unless the certificate chains to `ca_file` and
    // is valid for this host.
    SSL_set1_host(peer->ssl_, "127.0.0.1");
    if (!alpn.empty()) {
      // ALPN's wire form is a length byte before each name, so "h2" is sent as 2, 'h', '2'.
      std::string wire(1, static_cast<char>(alpn.size()));
      wire.append(alpn);
      SSL_set_alpn_protos(peer->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    if (SSL_connect(peer->ssl_) != 1) return nullptr;
    const unsigned char* name = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(peer->ssl_, &name, &length);
    if (name != nullptr) peer->alpn_.assign(reinterpret_cast<const char*>(name), length);
    // The get1 call hands over a reference and i2d_X509 allocates the buffer, so both are freed
    // here after the copy.
    if (X509* cert = SSL_get1_peer_certificate(peer->ssl_)) {
      unsigned char* der = nullptr;
      int n = i2d_X509(cert, &der);
      if (n > 0) peer->peer_cert_.assign(reinterpret_cast<const char*>(der), n);
      OPENSSL_free(der);
      X509_free(cert);
    }
  }
  // HPACK keeps a table that each header block builds on, so one encoder and one decoder serve the
  // whole connection.
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  peer->deflater_ = deflater;
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  peer->inflater_ = inflater;
  return peer;
}

H2Peer::~H2Peer() {
  if (deflater_ != nullptr) nghttp2_hd_deflate_del(static_cast<nghttp2_hd_deflater*>(deflater_));
  if (inflater_ != nullptr) nghttp2_hd_inflate_del(static_cast<nghttp2_hd_inflater*>(inflater_));
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed here in
  // both modes.
  if (fd_ >= 0) ::close(fd_);
}

bool H2Peer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // A send time-out lands here too and marks the connection closed, as part of a frame may
    // already be out.
    if (n <= 0) {
      if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
      closed_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Puts the nine-byte frame header before the payload: three bytes of length, type, flags, then the
// stream id with its reserved top bit cleared. A payload of 16384 bytes has the length bytes 0,
// 64, 0.
bool H2Peer::Frame(uint8_t type, uint8_t flags, int32_t id, std::string_view payload) {
  std::string frame;
  frame.reserve(9 + payload.size());
  const auto length = static_cast<uint32_t>(payload.size());
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  Put32(frame, static_cast<uint32_t>(id) & 0x7fffffffu);
  frame.append(payload);
  return Write(frame);
}

bool H2Peer::Start() {
  std::string settings;
  // SETTINGS_INITIAL_WINDOW_SIZE: the largest window, so that replies never wait for us.
  settings.append({0, 4});
  Put32(settings, 0x7fffffffu);
  std::string window;
  // SETTINGS does not change the connection's own window, which starts at 65535. Adding 2147418112
  // brings it to 2147483647, the largest allowed.
  Put32(window, 0x7fffffffu - 65535);
  return Write(kPreface) && Frame(kSettings, 0, 0, settings) && Frame(kWindowUpdate, 0, 0, window);
}

std::string H2Peer::Encode(const H2Fields& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // The entries point into `fields` without copying; the casts only suit nghttp2's non-const
    // pointer type.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto* deflater = static_cast<nghttp2_hd_deflater*>(deflater_);
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                    nva.data(), nva.size());
  // The bound is an upper limit, so the string is cut to the length written, or to nothing when
  // encoding fails.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool H2Peer::Request(int32_t id, std::string_view method, std::string_view path,
                     const H2Fields& extra, bool end_stream, size_t frame_size) {
  H2Fields fields = {{":method", std::string(method)},
                     {":scheme", ssl_ != nullptr ? "https" : "http"},
                     {":authority", "127.0.0.1"},
                     {":path", std::string(path)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  const std::string block = Encode(fields);
  std::string_view rest(block);
  bool first = true;
  // `frame_size` must be above 0, or the block never shrinks. A block of 40 bytes with frame_size
  // 16 goes out as HEADERS of 16, then CONTINUATION of 16 and 8, the last with END_HEADERS.
  // END_STREAM belongs on HEADERS alone.
  do {
    std::string_view part = rest.substr(0, frame_size);
    rest.remove_prefix(part.size());
    uint8_t flags = rest.empty() ? kEndHeaders : 0;
    if (first && end_stream) flags |= kEndStream;
    if (!Frame(first ? kHeaders : kContinuation, flags, id, part)) return false;
    first = false;
  } while (!rest.empty());
  return true;
}

bool H2Peer::Data(int32_t id, std::string_view bytes, bool end_stream) {
  // The body runs at least once, so empty `bytes` still send a DATA frame, which can end the
  // stream. 20000 bytes become frames of 16384 and 3616.
  do {
    std::string_view part = bytes.substr(0, 16384);
    bytes.remove_prefix(part.size());
    if (!Frame(kData, bytes.empty() && end_stream ? kEndStream : 0, id, part)) return false;
  } while (!bytes.empty());
  return true;
}

bool H2Peer::SendBody(int32_t id, std::string_view bytes) {
  stream_windows_.try_emplace(id, initial_window_);
  while (!bytes.empty()) {
    // Both windows must be open. If each is 65535, a body of 70000 bytes goes out as three frames
    // of 16384 and one of 16383; the last 4465 bytes wait until reading frames brings a
    // WINDOW_UPDATE.
    const int64_t open = std::min(connection_window_, stream_windows_[id]);
    if (open <= 0) {
      if (!ReadFrame()) return false;
      continue;
    }
    const size_t n = std::min<size_t>({bytes.size(), static_cast<size_t>(open), 16384});
    if (!Frame(kData, n == bytes.size() ? kEndStream : 0, id, bytes.substr(0, n))) return false;
    connection_window_ -= static_cast<int64_t>(n);
    stream_windows_[id] -= static_cast<int64_t>(n);
    bytes.remove_prefix(n);
  }
  return true;
}

bool H2Peer::Reset(int32_t id, uint32_t code) {
  std::string payload;
  Put32(payload, code);
  return Frame(kRstStream, 0, id, payload);
}

// Loops because a read may return less than asked; end of stream, an error and a time-out all give
// false.
bool H2Peer::ReadExactly(char* out, size_t n) {
  while (n > 0) {
    ssize_t got;
    if (ssl_ != nullptr) {
      got = SSL_read(ssl_, out, static_cast<int>(n));
    } else {
      got = ::recv(fd_, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
    }
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Decodes a complete block into the stream's reply. Blocks must come here in the order received,
// or the decoder's table no longer matches the server's. A later block on the stream, such as
// trailers, adds to the same headers.
void H2Peer::OnHeaderBlock(int32_t id, const std::string& block) {
  auto* inflater = static_cast<nghttp2_hd_inflater*>(inflater_);
  H2Reply& reply = replies_[id];
  const auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) return;
    in += n;
    left -= static_cast<size_t>(n);
    // One call yields at most one field, in memory the decoder owns, so it is copied before the
    // next call.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (name == ":status") {
        reply.status = std::stoi(value);
      } else {
        reply.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Readies the decoder for the next header block.
      nghttp2_hd_inflate_end_headers(inflater);
      return;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return;
  }
}

bool H2Peer::ReadFrame() {
  unsigned char head[9];
  if (!ReadExactly(reinterpret_cast<char*>(head), 9)) {
    closed_ = true;
    return false;
  }
  const size_t length = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
  const uint8_t type = head[3];
  const uint8_t flags = head[4];
  const auto id = static_cast<int32_t>(Get32(head + 5) & 0x7fffffffu);
  std::string payload(length, '\0');
  if (length > 0 && !ReadExactly(payload.data(), length)) {
    closed_ = true;
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  switch (type) {
    case kData: {
      std::string_view data(payload);
      if ((flags & 0x8) != 0 && !data.empty()) {  // PADDED
        const size_t pad = p[0];
        // Drops the pad-length byte and the padding: 10 bytes with a pad of 3 leave 6. The min
        // keeps an oversized pad from running past the start.
        data = data.substr(1, data.size() - 1 - std::min(pad, data.size() - 1));
      }
      H2Reply& reply = replies_[id];
      reply.body.append(data);
      if ((flags & kEndStream) != 0) reply.ended = true;
      break;
    }
    case kHeaders:
    case kContinuation: {
      std::string_view block(payload);
      if (type == kHeaders) {
        size_t skip = 0, pad = 0;
        if ((flags & 0x8) != 0) {
          pad = p[0];
          skip = 1;
        }
        if ((flags & 0x20) != 0) skip += 5;  // PRIORITY
        // With both flags, a pad of 4 and 30 bytes of payload, 6 bytes go from the front and 4
        // from the end, leaving 20.
        block = block.substr(std::min(skip, block.size()));
        block = block.substr(0, block.size() - std::min(pad, block.size()));
        if ((flags & kEndStream) != 0) replies_[id].ended = true;
      }
      // A block may be cut at any byte, so the pieces are gathered and decoded only once
      // END_HEADERS arrives.
      blocks_[id].append(block);
      if ((flags & kEndHeaders) != 0) {
        OnHeaderBlock(id, blocks_[id]);
        blocks_.erase(id);
      }
      break;
    }
    case kRstStream:
      if (length >= 4) replies_[id].reset = Get32(p);
      break;
    case kSettings:
      if ((flags & kAck) == 0) {
        for (size_t i = 0; i + 6 <= length; i += 6) {
          const unsigned id_of = (unsigned{p[i]} << 8) | p[i + 1];
          if (id_of == 3) max_streams_ = Get32(p + i + 2);
          if (id_of == 4) {
            const int64_t now = Get32(p + i + 2);
            // A new initial size shifts open streams by the difference and may push them below
            // zero: with 5535 left of 65535, a change to 16384 gives -43616. SendBody then waits
            // for the window to rise above 0.
            for (auto& [stream, window] : stream_windows_) window += now - initial_window_;
            initial_window_ = now;
          }
        }
        Frame(kSettings, kAck, 0, {});
      }
      break;
    case kPing:
      if ((flags & kAck) == 0) Frame(kPing, kAck, 0, payload);
      break;
    case kWindowUpdate:
      if (length >= 4) {
        const int64_t more = Get32(p) & 0x7fffffffu;
        if (id == 0) {
          connection_window_ += more;
        } else {
          // An update may arrive before SendBody first uses the stream; the entry made here is
          // then kept by its try_emplace.
          stream_windows_.try_emplace(id, initial_window_).first->second += more;
        }
      }
      break;
    case kGoaway:
      // The first four bytes are the last stream id, the next four the error code.
      if (length >= 8) goaway_ = Get32(p + 4);
      break;
    default:
      break;
  }
  return true;
}

bool H2Peer::ReadUntil(const std::function<bool()>& done) {
  while (!done()) {
    // The condition is tested before each read, so frames already handled count, and once more
    // after a failed read.
    if (closed_ || !ReadFrame()) return done();
  }
  return true;
}

bool H2Peer::ReadStream(int32_t id) {
  return ReadUntil([&] {
    auto it = replies_.find(id);
    // A reset also ends the wait with true, so callers must look at the reply to tell it from a
    // normal end.
    return it != replies_.end() && (it->second.ended || it->second.reset);
  });
}

}  // namespace relay::testing
