#pragma once

// Counts the durable-write system calls the library makes, by the directory
// they touch: fsync and fdatasync (by the path of the descriptor synced),
// rename (by the target), and the bytes of write and pwrite (by the path of
// the descriptor written). A benchmark that links sync_counter.cpp replaces
// those calls of the shared library with counting ones that then do the
// real call, so the figures are the kernel's work, whatever layer asked.

#include <cstdint>
#include <string>

namespace kestrane::bench {

struct SyncCounts {
  std::uint64_t syncs = 0;
  std::uint64_t renames = 0;
  std::uint64_t bytes_written = 0;
};

// Counts from now on the calls on paths beginning with `prefix` (at most 8
// prefixes; a prefix watched again keeps its slot and counts). Returns the
// slot to read, or -1 when all are taken.
int watch_syncs_under(const std::string& prefix);
SyncCounts sync_counts(int slot);

}  // namespace kestrane::bench
