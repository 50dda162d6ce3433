#pragma once

#include <cstdint>

namespace kestrane::groups {

// The group tables keep monotonic instants in nanoseconds (base::Env).
using MonoNs = std::uint64_t;

inline constexpr MonoNs kNsPerSecond = 1'000'000'000;
// How long handled ids and buffered entries are kept.
inline constexpr MonoNs kGroupPendingLifetimeNs = 300 * kNsPerSecond;
// The log target of the group code.
inline constexpr const char* kGroupMeshTarget = "group_mesh";

// Elapsed time, never below zero.
inline MonoNs elapsed_ns(MonoNs now, MonoNs then) { return now > then ? now - then : 0; }
// Whole seconds elapsed, the unit of the sweeps' age tests.
inline std::uint64_t elapsed_whole_seconds(MonoNs now, MonoNs then) { return elapsed_ns(now, then) / kNsPerSecond; }

}  // namespace kestrane::groups
