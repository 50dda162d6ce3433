#pragma once

// How many stored records of one family a launch lists at most, and how
// many blocked users it takes back.

#include <cstddef>

namespace kestrane::protocol {

inline constexpr std::size_t kRestoreListCap = 16'384;
inline constexpr std::size_t kBlockedUserCap = 10'000;

}  // namespace kestrane::protocol
