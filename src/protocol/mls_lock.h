#pragma once

// The holder of the MLS manager: present only after MLS initialisation, and
// reached from outside the handle's inner lock, so it has a lock of its own.

#include <expected>
#include <memory>

#include "base/sync.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::protocol {

using MlsLock = base::RwLock<std::unique_ptr<mls::MlsManager>>;

// A read of the holder; refused when there is none or its lock is poisoned.
std::expected<MlsLock::ReadGuard, ProtocolError> read_mls(const MlsLock* mls);

}  // namespace kestrane::protocol
