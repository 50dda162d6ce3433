#pragma once

// Hands the heap memory freed so far back to the system. glibc keeps freed
// heap memory resident: the holes between blocks still in use stay mapped,
// and one small block above them pins the top. A large buffer made fresh
// from the system (a received file's text for its host) would otherwise come
// on top of what the chunks and frames before it left, and the process
// peaks at both. Elsewhere it does nothing.

namespace kestrane::base {

void release_freed_memory();

}  // namespace kestrane::base
