#pragma once

#include "base/bytes.h"

namespace kestrane::crypto {

// True when both hold the same bytes. The time taken depends on the lengths
// only, never on where the contents differ: use it for MACs, tags and secrets.
bool constant_time_equal(base::ByteView a, base::ByteView b);

}  // namespace kestrane::crypto
