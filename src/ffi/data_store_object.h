/*
 * Lets the host edit, read and persist documents that live behind one protocol handle. Most calls
 * name a document by space id and doc id, and the map, list, text and counter calls also name a
 * container inside it. Both factories yield a counted DataStore built around a Kestrane reference,
 * and the calls then go through that handle. Refusals come back as FfiError in the returned
 * expected, so callers must test the result before they read a value.
 */
#pragma once

// The exported DataStore: a counted reference to a protocol handle and thin
// adapters that take its inner lock (the strict form) and call the handle's
// data-sync module, which owns the data layer. It keeps no data-store state
// of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ffi/ffi_error.h"
#include "ffi/generated/kestrane_types.h"
#include "ffi/kestrane_handle.h"
#include "ffi/object_handle.h"

namespace kestrane::ffi {

class DataStore {
 public:
  // Moves the caller's reference into the object, so the handle stays alive at least as long as
  // this DataStore. It is explicit so that a handle never turns into a DataStore by silent
  // conversion.
  explicit DataStore(ObjectRef<Kestrane> protocol) : protocol_(std::move(protocol)) {}

  static ObjectRef<DataStore> construct_new(ObjectRef<Kestrane> protocol);
  // Unlike construct_new, this factory can refuse, so its reference exists only when the expected
  // holds a value. The storage provider is shared with the caller through its shared_ptr.
  static std::expected<ObjectRef<DataStore>, FfiError> construct_with_storage(
      ObjectRef<Kestrane> protocol, std::shared_ptr<ProtocolStateStorageProvider> storage);

  std::expected<void, FfiError> create_doc(std::string space_id, std::string doc_id);
  std::expected<void, FfiError> delete_doc(std::string space_id, std::string doc_id);
  std::expected<void, FfiError> remove_doc(std::string space_id, std::string doc_id);
  std::expected<void, FfiError> remove_space(std::string space_id);
  std::expected<std::vector<std::string>, FfiError> list_docs(std::string space_id);
  std::expected<std::vector<std::string>, FfiError> list_spaces();
  std::expected<void, FfiError> map_set(std::string space_id, std::string doc_id, std::string container,
                                        std::string key, std::string value_json);
  std::expected<void, FfiError> map_delete(std::string space_id, std::string doc_id, std::string container,
                                           std::string key);
  // There are two layers to test: the expected carries a failure, and the optional inside it
  // separates a successful call without a value from one that returned text.
  std::expected<std::optional<std::string>, FfiError> map_get_json(std::string space_id, std::string doc_id,
                                                                   std::string container, std::string key);
  std::expected<void, FfiError> list_push(std::string space_id, std::string doc_id, std::string container,
                                          std::string value_json);
  // Index and count are unsigned 32-bit numbers, as is the result of list_len, so a position
  // counted back from the end cannot be passed as a negative number.
  std::expected<void, FfiError> list_delete(std::string space_id, std::string doc_id, std::string container,
                                            std::uint32_t index, std::uint32_t count);
  std::expected<std::uint32_t, FfiError> list_len(std::string space_id, std::string doc_id, std::string container);
  std::expected<void, FfiError> text_insert(std::string space_id, std::string doc_id, std::string container,
                                            std::uint32_t pos, std::string content);
  std::expected<void, FfiError> text_delete(std::string space_id, std::string doc_id, std::string container,
                                            std::uint32_t pos, std::uint32_t count);
  std::expected<std::string, FfiError> text_value(std::string space_id, std::string doc_id, std::string container);
  std::expected<void, FfiError> counter_increment(std::string space_id, std::string doc_id, std::string container,
                                                  double delta);
  std::expected<double, FfiError> counter_value(std::string space_id, std::string doc_id, std::string container);
  std::expected<std::string, FfiError> doc_json(std::string space_id, std::string doc_id);
  std::expected<base::Bytes, FfiError> export_raw(std::string space_id, std::string doc_id);
  std::expected<void, FfiError> flush(std::string space_id, std::string doc_id);
  std::expected<void, FfiError> flush_all();
  std::expected<std::uint64_t, FfiError> doc_size(std::string space_id, std::string doc_id);
  std::expected<void, FfiError> wipe_all();
  std::expected<void, FfiError> set_interest(std::string space_id, std::vector<std::string> patterns);
  std::expected<std::string, FfiError> doc_version(std::string space_id, std::string doc_id);
  // Returns a plain string with no error channel and takes no space or document, unlike the other
  // attachment calls.
  std::string attachment_hash(base::Bytes data);
  std::expected<void, FfiError> fetch_attachment(std::string space_id, std::string hash);
  std::expected<void, FfiError> fetch_attachment_from(std::string space_id, std::string member_id, std::string hash);
  std::expected<void, FfiError> decline_attachment(std::string space_id, std::string peer_id, std::string hash);
  std::expected<void, FfiError> provide_attachment(std::string space_id, std::string peer_id, std::string hash,
                                                   base::Bytes data);

  // A const DataStore still hands out a mutable handle. The reference is borrowed: it is good only
  // while this object, or another ObjectRef, keeps the handle alive.
  Kestrane& protocol() const { return *protocol_; }

 private:
  // Dereferenced without a test in protocol(), so it must be a non-null reference from
  // construction on.
  ObjectRef<Kestrane> protocol_;
};

}  // namespace kestrane::ffi
