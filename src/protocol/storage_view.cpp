/*
 * Forwards every read to the installation it was built over and keeps no state of its own, so
 * answers change as MLS initialisation proceeds.
 */
#include "protocol/storage_view.h"

#include "protocol/installation.h"

namespace kestrane::protocol {

persistence::PersistContext StorageView::persist_context() const { return installation_.persist_context(); }

// Lends a raw pointer; the installation keeps ownership.
MlsStorage* StorageView::secure_store() const { return installation_.mls_store().get(); }

std::expected<void, ProtocolError> StorageView::with_mls(const std::function<void(mls::MlsManager&)>& call) const {
  return installation_.with_mls(call);
}

bool StorageView::mls_ready() const { return installation_.has_mls(); }

bool StorageView::identity_established() const { return installation_.identity_established(); }

const std::array<std::uint8_t, 16>& StorageView::scrub_secret() const { return installation_.scrub_secret(); }

}  // namespace kestrane::protocol
