#pragma once

// The MLS store and the protocol-state store over the host's storage
// providers. Every operation is exactly one host call (the MLS store's
// contains and remove_all: its defaults over these); nothing is cached,
// retried, reordered or checked, and bytes and texts pass unchanged.
//
// A host error becomes the store's error: the variant follows the operation,
// the text the host's value. A host call that fails in any other way (no
// registered table, an unexpected-failure status, an answer that cannot be
// lifted) throws CallbackFailure and leaves the operation without a result;
// the exported call running it ends with status code 2 and that text.

#include <memory>

#include "ffi/generated/kestrane_types.h"
#include "protocol_api/ports/mls_storage.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::ffi {

inline constexpr const char* kHostStoreFailed = "Store failed";
inline constexpr const char* kHostLoadFailed = "Load failed";
inline constexpr const char* kHostDeleteFailed = "Delete failed";
inline constexpr const char* kHostDataCorrupted = "Data corrupted";

class HostMlsStorage final : public protocol::MlsStorage {
 public:
  explicit HostMlsStorage(std::shared_ptr<const ffi::MlsStorageProvider> provider) : provider_(std::move(provider)) {}

  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override;
  protocol::MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override;
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override;
  protocol::MlsStorageResult<std::vector<std::string>> list_keys(std::string_view label) override;

 private:
  std::shared_ptr<const ffi::MlsStorageProvider> provider_;
};

class HostProtocolStateStorage final : public protocol::ProtocolStateStorageProvider {
 public:
  explicit HostProtocolStateStorage(std::shared_ptr<const ffi::ProtocolStateStorageProvider> provider)
      : provider_(std::move(provider)) {}

  protocol::StateResult<void> store(std::string_view key_type, std::string_view key_id, base::ByteView value) override;
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view key_type, std::string_view key_id) override;
  protocol::StateResult<void> remove(std::string_view key_type, std::string_view key_id) override;
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view key_type) override;

 private:
  std::shared_ptr<const ffi::ProtocolStateStorageProvider> provider_;
};

}  // namespace kestrane::ffi
