#pragma once

// The fsync and fdatasync calls this process made, the shipped library's included: the
// benchmark binary defines fsync itself (fsync_counter.cpp), so every call
// binds there and is counted on its way to the kernel.

#include <atomic>
#include <cstdint>

namespace kestrane::bench {

extern std::atomic<std::uint64_t> fsync_calls;

inline std::uint64_t fsyncs_so_far() { return fsync_calls.load(std::memory_order_relaxed); }

}  // namespace kestrane::bench
