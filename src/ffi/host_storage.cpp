/*
 * Adapts the host's two storage providers to the protocol's two store interfaces. Each method
 * makes its provider call and passes the answer, with the operation and key, through mls or state,
 * which pick the error type and its table of kinds. A success is moved through; a failure goes to
 * translate, which combines what the host reported with the operation that was running.
 */
#include "ffi/host_storage.h"

#include <string>
#include <type_traits>

namespace kestrane::ffi {
namespace {

enum class StoreOp { Store, Load, Delete, ListKeys };

// Where each store's error kinds sit in the common translation.
template <class Kind>
struct ErrorKinds {
  Kind store_failed;
  Kind load_failed;
  Kind delete_failed;
  Kind not_found;
  Kind corrupted;
};

// Filled by position, so the order must follow the fields of ErrorKinds. All five have the same
// type, so the compiler would accept two swapped entries and errors would be reported under the
// wrong kind.
constexpr ErrorKinds<protocol::MlsStorageError::Kind> kMlsKinds = {
    protocol::MlsStorageError::Kind::StoreFailed, protocol::MlsStorageError::Kind::LoadFailed,
    protocol::MlsStorageError::Kind::DeleteFailed, protocol::MlsStorageError::Kind::KeyNotFound,
    protocol::MlsStorageError::Kind::CorruptedData};

constexpr ErrorKinds<protocol::ProtocolStateError::Kind> kStateKinds = {
    protocol::ProtocolStateError::Kind::StoreFailed, protocol::ProtocolStateError::Kind::LoadFailed,
    protocol::ProtocolStateError::Kind::DeleteFailed, protocol::ProtocolStateError::Kind::NotFound,
    protocol::ProtocolStateError::Kind::Corrupted};

// The failure texts name what the host reported, whatever the operation was.
const char* failure_text(StorageProviderError host) {
  // translate returns for KeyNotFound and CorruptedData before it asks for a text, so these two
  // cases only complete the switch.
  switch (host) {
    case StorageProviderError::StoreFailed: return kHostStoreFailed;
    case StorageProviderError::LoadFailed: return kHostLoadFailed;
    case StorageProviderError::DeleteFailed: return kHostDeleteFailed;
    case StorageProviderError::KeyNotFound:
    case StorageProviderError::CorruptedData: break;
  }
  return kHostLoadFailed;
}

// `key` is the second argument of the failed call; the label or key type is
// never carried, so a failed list_keys reports an empty key.
template <class Error>
Error translate(StorageProviderError host, StoreOp op, std::string_view key,
                const ErrorKinds<typename Error::Kind>& kinds) {
  // The host's value is looked at first: a missing key or corrupted data keeps its own kind
  // whatever the operation was. The three plain failures fall through to the switch on the
  // operation.
  switch (host) {
    case StorageProviderError::KeyNotFound:
      return Error(kinds.not_found, op == StoreOp::ListKeys ? std::string() : std::string(key));
    case StorageProviderError::CorruptedData: return Error(kinds.corrupted, kHostDataCorrupted);
    case StorageProviderError::StoreFailed:
    case StorageProviderError::LoadFailed:
    case StorageProviderError::DeleteFailed: break;
  }
  // The kind comes from the operation and the text from the host, so the two can differ: a store
  // answered with LoadFailed becomes store_failed with the text "Load failed".
  switch (op) {
    case StoreOp::Store: return Error(kinds.store_failed, failure_text(host));
    case StoreOp::Delete: return Error(kinds.delete_failed, failure_text(host));
    case StoreOp::Load:
    case StoreOp::ListKeys: break;
  }
  // Listing has no kind of its own and shares load_failed with loading.
  return Error(kinds.load_failed, failure_text(host));
}

// One host answer as the store's result: the value unchanged, or the error
// translated.
template <class Error, class T>
std::expected<T, Error> translated(std::expected<T, StorageProviderError> answer, StoreOp op, std::string_view key,
                                   const ErrorKinds<typename Error::Kind>& kinds) {
  // A KeyNotFound from a load stays an error here; it is not turned into an empty optional.
  if (!answer) return std::unexpected(translate<Error>(answer.error(), op, key, kinds));
  // A void answer has no value to move out, so success is built afresh.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    // The answer was taken by value, so its bytes or key list can be moved on without a copy. An
    // empty optional from a load passes as a success.
    return std::move(*answer);
  }
}

// Fixes the error type and the table for the MLS store, while T is deduced from the host's answer.
// The key is only viewed during the call; an error that carries it makes its own string.
template <class T>
protocol::MlsStorageResult<T> mls(std::expected<T, StorageProviderError> answer, StoreOp op, std::string_view key = {}) {
  return translated<protocol::MlsStorageError>(std::move(answer), op, key, kMlsKinds);
}

template <class T>
protocol::StateResult<T> state(std::expected<T, StorageProviderError> answer, StoreOp op,
                               std::string_view key_id = {}) {
  return translated<protocol::ProtocolStateError>(std::move(answer), op, key_id, kStateKinds);
}

}  // namespace

protocol::MlsStorageResult<void> HostMlsStorage::store(std::string_view label, std::string_view key,
                                                       base::ByteView value) {
  return mls(provider_->store(label, key, value), StoreOp::Store, key);
}

protocol::MlsStorageResult<std::optional<base::Bytes>> HostMlsStorage::load(std::string_view label,
                                                                            std::string_view key) {
  return mls(provider_->load(label, key), StoreOp::Load, key);
}

protocol::MlsStorageResult<void> HostMlsStorage::remove(std::string_view label, std::string_view key) {
  return mls(provider_->delete_(label, key), StoreOp::Delete, key);
}

protocol::MlsStorageResult<std::vector<std::string>> HostMlsStorage::list_keys(std::string_view label) {
  // No key is passed, as the label is not one.
  return mls(provider_->list_keys(label), StoreOp::ListKeys);
}

protocol::StateResult<void> HostProtocolStateStorage::store(std::string_view key_type, std::string_view key_id,
                                                            base::ByteView value) {
  return state(provider_->store(key_type, key_id, value), StoreOp::Store, key_id);
}

protocol::StateResult<std::optional<base::Bytes>> HostProtocolStateStorage::load(std::string_view key_type,
                                                                                 std::string_view key_id) {
  return state(provider_->load(key_type, key_id), StoreOp::Load, key_id);
}

protocol::StateResult<void> HostProtocolStateStorage::remove(std::string_view key_type, std::string_view key_id) {
  return state(provider_->delete_(key_type, key_id), StoreOp::Delete, key_id);
}

protocol::StateResult<std::vector<std::string>> HostProtocolStateStorage::list_keys(std::string_view key_type) {
  return state(provider_->list_keys(key_type), StoreOp::ListKeys);
}

}  // namespace kestrane::ffi
