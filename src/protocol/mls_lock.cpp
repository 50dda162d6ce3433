/*
 * Hands out a read guard on the MLS holder, testing for null before locking and for poisoning
 * afterwards.
 */
#include "protocol/mls_lock.h"

namespace kestrane::protocol {

std::expected<MlsLock::ReadGuard, ProtocolError> read_mls(const MlsLock* mls) {
  if (!mls) return std::unexpected(ProtocolError::internal("MLS not initialized"));
  auto g = mls->read();
  if (g.was_poisoned()) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  return g;
}

}  // namespace kestrane::protocol
