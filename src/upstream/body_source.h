#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace relay::upstream {

// A request body that arrives while it is sent (a viewer's upload passed on as it comes). Both
// engines pull from it without waiting: a pull that finds nothing leaves a wake-up with the
// source, and the engine pauses the upload (an HTTP/2 DATA provider deferred, a libcurl read
// paused) until the source calls it.
class BodySource {
 public:
  struct Pulled {
    size_t size = 0;    // bytes copied into the buffer
    bool end = false;   // the body is complete after these bytes
    std::string error;  // not empty: the body cannot be completed (the transfer is reset)
  };

  virtual ~BodySource() = default;
  // The body's size when known: sent as its Content-Length. Without one the body goes as HTTP/2
  // DATA up to END_STREAM, or chunked over HTTP/1.1.
  virtual std::optional<uint64_t> length() const = 0;
  // Copies what is at hand into `out`. When nothing is (size 0, no end, no error), the source
  // keeps `wake` and calls it once, from any thread, when more bytes, the end or an error come;
  // otherwise `wake` is dropped. A source can be sent once: it cannot replay its body.
  virtual Pulled Pull(std::span<char> out, std::function<void()> wake) = 0;
};

}  // namespace relay::upstream
