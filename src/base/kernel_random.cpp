#include "base/kernel_random.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

#include "base/panic.h"

namespace kestrane::base {
namespace {

constexpr std::size_t kRandomPageSize = 4096;
// Larger draws (keys, nonces and ids are far smaller) go to the kernel.
constexpr std::size_t kPooledDrawMax = 256;

// All of it in the one page that a fork wipes: a child sees `left` 0 and
// draws a fresh page of its own, and its lock free even when another thread
// of the parent held it at the fork.
struct RandomPage {
  std::atomic_flag busy;  // zero: free
  std::size_t left;       // the unused bytes are the last `left` of `bytes`
  std::uint8_t bytes[kRandomPageSize - 2 * sizeof(std::size_t)];
};
static_assert(sizeof(RandomPage) == kRandomPageSize);
static_assert(sizeof(std::atomic_flag) <= sizeof(std::size_t));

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
  return new (p) RandomPage{};  // zero-filled: free, nothing left
#else
  return nullptr;
#endif
}

// Held for a copy of at most kPooledDrawMax bytes, or a refill.
class RandomPageHold {
 public:
  explicit RandomPageHold(RandomPage& page) : page_(page) {
    while (page_.busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~RandomPageHold() { page_.busy.clear(std::memory_order_release); }
  RandomPageHold(const RandomPageHold&) = delete;
  RandomPageHold& operator=(const RandomPageHold&) = delete;

 private:
  RandomPage& page_;
};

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
  const RandomPageHold hold(*page);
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
