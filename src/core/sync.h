#pragma once

// The poison-recovering locks live in base, below everything that takes a
// lock; the message model's layout names them here too.
#include "base/sync.h"

namespace kestrane::core {
using base::lock_or_recover;
using base::Mutex;
using base::read_or_recover;
using base::RwLock;
using base::write_or_recover;
}  // namespace kestrane::core
