#include "fsync_counter.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace kestrane::bench {

std::atomic<std::uint64_t> fsync_calls{0};

}  // namespace kestrane::bench

// The library's calls, and this binary's own, land here first: visible,
// since the build hides symbols by default.
extern "C" [[gnu::visibility("default")]] int fsync(int fd) {
  kestrane::bench::fsync_calls.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" [[gnu::visibility("default")]] int fdatasync(int fd) {
  kestrane::bench::fsync_calls.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
