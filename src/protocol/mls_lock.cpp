#include "protocol/mls_lock.h"

#include "mls/mls_manager.h"

namespace kestrane::protocol {

std::expected<MlsLock::ReadGuard, ProtocolError> read_mls(const MlsLock* mls) {
  if (!mls) return std::unexpected(ProtocolError::internal("MLS not initialized"));
  auto g = mls->read();
  if (g.was_poisoned()) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  return g;
}

mls::MlsManager* mls_manager_of(const std::unique_ptr<MlsManager>& held) {
  return dynamic_cast<mls::MlsManager*>(held.get());
}

}  // namespace kestrane::protocol
