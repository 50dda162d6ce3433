#include "base/kernel_random.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "base/panic.h"

namespace kestrane::base {
namespace {

constexpr std::size_t kRandomPageSize = 4096;
// Larger draws (keys, nonces and ids are far smaller) go to the kernel.
constexpr std::size_t kPooledDrawMax = 256;

// All of it in the one page that a fork wipes: a child sees `left` 0 and
// draws a fresh page of its own.
struct RandomPage {
  std::size_t left;  // the unused bytes are the last `left` of `bytes`
  std::uint8_t bytes[kRandomPageSize - sizeof(std::size_t)];
};
static_assert(sizeof(RandomPage) == kRandomPageSize);

RandomPage* make_random_page() {
#ifdef MADV_WIPEONFORK
  void* p = ::mmap(nullptr, kRandomPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (::madvise(p, kRandomPageSize, MADV_WIPEONFORK) != 0) {
    ::munmap(p, kRandomPageSize);
    return nullptr;
  }
#ifdef MADV_DONTDUMP
  ::madvise(p, kRandomPageSize, MADV_DONTDUMP);
#endif
  return static_cast<RandomPage*>(p);  // zero-filled: nothing left
#else
  return nullptr;
#endif
}

std::mutex& random_page_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void draw_kernel_random_unpooled(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("the system random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

void draw_kernel_random(std::span<std::uint8_t> out) {
  static RandomPage* const page = make_random_page();
  if (page == nullptr || out.size() > kPooledDrawMax) {
    draw_kernel_random_unpooled(out);
    return;
  }
  std::lock_guard lock(random_page_mutex());
  std::size_t done = 0;
  while (done < out.size()) {
    if (page->left == 0) {
      draw_kernel_random_unpooled(page->bytes);
      page->left = sizeof page->bytes;
    }
    const std::size_t take = std::min(out.size() - done, page->left);
    std::uint8_t* from = page->bytes + (sizeof page->bytes - page->left);
    std::memcpy(out.data() + done, from, take);
    // The page is reached through a pointer the compiler cannot see the end
    // of, so these writes are not dropped.
    std::memset(from, 0, take);
    page->left -= take;
    done += take;
  }
}

}  // namespace kestrane::base
