#pragma once

// The holder of the MLS manager: reached from outside the handle's inner
// lock, so it has a lock of its own.

#include <expected>
#include <memory>

#include "base/sync.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/mls_manager.h"

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::protocol {

using MlsLock = base::RwLock<std::unique_ptr<MlsManager>>;

// A read of the holder; refused when there is none or its lock is poisoned.
std::expected<MlsLock::ReadGuard, ProtocolError> read_mls(const MlsLock* mls);
// The MLS layer's manager in the holder; none when it holds nothing or a
// stand-in. The one place the holder's type is looked through.
mls::MlsManager* mls_manager_of(const std::unique_ptr<MlsManager>& held);

}  // namespace kestrane::protocol
