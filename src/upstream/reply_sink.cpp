#include "upstream/reply_sink.h"

#include <sys/mman.h>

#include <cstdint>

namespace relay::upstream {
namespace {

// Reply buffers from this size on are backed by huge pages where the kernel offers them on
// request: filling a 50 MB buffer otherwise costs one page fault per 4 KB, more than the copy.
constexpr size_t kHugePageBody = size_t{8} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void AdviseHugePages(std::string& buffer) {
  if (buffer.capacity() < kHugePageBody) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  // Advice only: where it is refused, the buffer simply keeps small pages.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void HeldBody::OnHead(int, const http::Headers&, std::optional<uint64_t> length) {
  if (length && *length > 0) {
    body_.reserve(static_cast<size_t>(*length));
    AdviseHugePages(body_);
  }
}

}  // namespace relay::upstream
