#pragma once

// A kill at a chosen change to the stores' files, for tests: the process
// SIGKILLs itself right after its Nth change (a journal write, a record
// file's rename, an unlink, a directory made), so a table of child processes
// can stop a start at each of its writes. One setting per process.

#include <cstdint>

namespace kestrane::file_store {

// From here on, the `n`th change kills the process (0: never).
void kill_after_store_changes(std::uint64_t n);
// Changes counted since the last `kill_after_store_changes`.
std::uint64_t store_changes_counted();
// By the file routines, after each change.
void note_store_change();

}  // namespace kestrane::file_store
