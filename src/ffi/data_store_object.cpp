/*
 * Gives the host access to the documents behind a protocol handle: maps, lists, text, counters,
 * attachments and whole spaces. Apart from construct_new and attachment_hash, the methods run
 * through with_data_sync, which holds the handle's inner lock while one operation works on the
 * data-sync module, then turns a ProtocolError into an FfiError. Edits inside a document and the
 * flush of a single one go through KESTRANE_DATA_WRITE, which has the module admit the write
 * first. The data belongs to the handle's module and not to the DataStore object, so objects made
 * over the same handle work on the same data.
 */
#include "ffi/data_store_object.h"

#include "base/hex.h"
#include "crypto/sha256.h"
#include "data_store/data_layer.h"
#include "data_store/data_value.h"
#include "data_sync/data_sync_module.h"
#include "ffi/host_storage.h"
#include "ffi/protocol_error_mapping.h"
#include "protocol/protocol_core.h"

namespace kestrane::ffi {

namespace {

using protocol::ProtocolError;

// Takes the protocol handle's inner lock (strict) under the method's call
// site and runs the operation on the handle's data-sync module, which owns
// the data layer.
template <class F>
auto with_data_sync(Kestrane& protocol, std::source_location site, F&& op)
    -> std::expected<typename std::invoke_result_t<F, data_sync::DataSyncModule&>::value_type,
                     FfiError> {
  using T = typename std::invoke_result_t<F, data_sync::DataSyncModule&>::value_type;
  // The guard lives until the function returns, so the lock covers the module lookup, the whole
  // operation and the moving out of its result. An operation passed in therefore runs with the
  // lock already held.
  auto inner = protocol.lock_inner(site);
  if (!inner) return std::unexpected(inner.error());
  // Looked up only under the lock and used only until it is released; the pointer must not be kept
  // beyond this call.
  data_sync::DataSyncModule* module = protocol.data_sync();
  if (module == nullptr) return std::unexpected(FfiError::internal("data sync is not wired into this handle"));
  auto result = op(*module);
  if (!result) return std::unexpected(from_protocol_error(std::move(result.error())));
  // An operation without a value has nothing to move out, and the empty braces are success for an
  // expected of void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Parses the host's JSON text without needing the lock. A text that is refused becomes an
// invalid-argument error carrying the parser's reason, apart from the ProtocolErrors that
// with_data_sync converts.
std::expected<data_store::DataValue, FfiError> lift_data_value(std::string_view json) {
  auto value = data_store::DataValue::from_value_json(json);
  if (!value) return std::unexpected(FfiError::invalid_argument(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

// Takes no lock and checks nothing, so it succeeds even for a handle without a data-sync module;
// the first call that needs the module then reports the internal error.
ObjectRef<DataStore> DataStore::construct_new(ObjectRef<Kestrane> protocol) {
  return ObjectRef<DataStore>::make(std::move(protocol));
}

// Opens the handle's own layer with the host's storage before the object is made, so a failure
// returns the error and no object. As the layer is the handle's, the opening also concerns other
// DataStore objects over that handle.
std::expected<ObjectRef<DataStore>, FfiError> DataStore::construct_with_storage(
    ObjectRef<Kestrane> protocol, std::shared_ptr<ProtocolStateStorageProvider> storage) {
  auto adapter = std::make_shared<HostProtocolStateStorage>(std::move(storage));
  // The location is taken here and not inside the helper, so the lock is told of this method as
  // its call site. The handle is moved into the new object only after this call, which still reads
  // it.
  auto moved = with_data_sync(*protocol, std::source_location::current(),
                              [&](data_sync::DataSyncModule& sync) {
                                return sync.layer().open_with_storage(sync.data_context(), adapter);
                              });
  if (!moved) return std::unexpected(moved.error());
  return ObjectRef<DataStore>::make(std::move(protocol));
}

// Being a macro, it takes the source location in the method that uses it and puts sync, ctx and
// layer in scope for the body. The body is evaluated only after the lock is held, with a context
// fetched anew for each call. Not every body uses ctx and layer, hence the maybe_unused marks.
#define KESTRANE_DATA_CALL(body)                                                                     \
  with_data_sync(*protocol_, std::source_location::current(),                                         \
                 [&](data_sync::DataSyncModule& sync) {                                                \
                   [[maybe_unused]] const data_store::DataContext ctx = sync.data_context();            \
                   [[maybe_unused]] data_store::DataLayer& layer = sync.layer();                       \
                   return body;                                                                       \
                 })

// A call that writes into the space: refused first where the space is a
// group's this device is not in.
#define KESTRANE_DATA_WRITE(space, body)                                      \
  KESTRANE_DATA_CALL(([&]() -> std::expected<void, ProtocolError> {            \
    if (auto admitted = sync.admit_write(space); !admitted) return admitted; \
    return body;                                                             \
  }()))

std::expected<void, FfiError> DataStore::create_doc(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_CALL(sync.create_doc(space_id, doc_id));
}

// Goes straight to the layer with the context, while remove_doc hands the ids to the module; the
// two are separate operations and not interchangeable.
std::expected<void, FfiError> DataStore::delete_doc(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_CALL(layer.delete_doc(ctx, space_id, doc_id));
}

std::expected<void, FfiError> DataStore::remove_doc(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_CALL(sync.remove_doc(space_id, doc_id));
}

std::expected<void, FfiError> DataStore::remove_space(std::string space_id) {
  return KESTRANE_DATA_CALL(sync.remove_space(space_id));
}

std::expected<std::vector<std::string>, FfiError> DataStore::list_docs(std::string space_id) {
  return KESTRANE_DATA_CALL(layer.list_docs(ctx, space_id));
}

std::expected<std::vector<std::string>, FfiError> DataStore::list_spaces() {
  return KESTRANE_DATA_CALL(layer.list_spaces(ctx));
}

// The value is parsed first, so malformed JSON is reported as an invalid argument before the lock
// is tried or the space is asked for admission.
std::expected<void, FfiError> DataStore::map_set(std::string space_id, std::string doc_id, std::string container,
                                                 std::string key, std::string value_json) {
  auto value = lift_data_value(value_json);
  if (!value) return std::unexpected(value.error());
  // Admission and the write share one hold of the lock, so no other holder can come between them.
  // The value is moved only when the write itself is evaluated, after admission has passed.
  return KESTRANE_DATA_WRITE(space_id, layer.map_set(ctx, space_id, doc_id, container, key, std::move(*value)));
}

std::expected<void, FfiError> DataStore::map_delete(std::string space_id, std::string doc_id, std::string container,
                                                    std::string key) {
  return KESTRANE_DATA_WRITE(space_id, layer.map_delete(ctx, space_id, doc_id, container, key));
}

std::expected<std::optional<std::string>, FfiError> DataStore::map_get_json(std::string space_id, std::string doc_id,
                                                                            std::string container, std::string key) {
  // The extra parentheses keep the comma in the return type from splitting the lambda into two
  // macro arguments.
  return KESTRANE_DATA_CALL(([&]() -> std::expected<std::optional<std::string>, ProtocolError> {
    auto found = layer.map_get(ctx, space_id, doc_id, container, key);
    // found has two levels: the outer one says whether the read worked, the inner one whether the
    // key holds a value.
    if (!found) return std::unexpected(found.error());
    // A missing key is a success without a value, so the host can tell it from a failed read.
    if (!*found) return std::optional<std::string>{};
    return std::optional<std::string>((*found)->to_json());
  }()));
}

// Parses before locking, as map_set does, so a refused value reaches neither the admission check
// nor the layer.
std::expected<void, FfiError> DataStore::list_push(std::string space_id, std::string doc_id, std::string container,
                                                   std::string value_json) {
  auto value = lift_data_value(value_json);
  if (!value) return std::unexpected(value.error());
  return KESTRANE_DATA_WRITE(space_id, layer.list_push(ctx, space_id, doc_id, container, std::move(*value)));
}

// Index and count are passed on unchanged: for 2 and 3 the layer receives exactly 2 and 3, and an
// error about the range would have to come from there.
std::expected<void, FfiError> DataStore::list_delete(std::string space_id, std::string doc_id, std::string container,
                                                     std::uint32_t index, std::uint32_t count) {
  return KESTRANE_DATA_WRITE(space_id, layer.list_delete(ctx, space_id, doc_id, container, index, count));
}

std::expected<std::uint32_t, FfiError> DataStore::list_len(std::string space_id, std::string doc_id,
                                                           std::string container) {
  return KESTRANE_DATA_CALL(layer.list_len(ctx, space_id, doc_id, container));
}

// The position is not converted here, so the host must count it in the unit the layer uses for
// text. The same holds for the position and count of text_delete.
std::expected<void, FfiError> DataStore::text_insert(std::string space_id, std::string doc_id, std::string container,
                                                     std::uint32_t pos, std::string content) {
  return KESTRANE_DATA_WRITE(space_id, layer.text_insert(ctx, space_id, doc_id, container, pos, content));
}

std::expected<void, FfiError> DataStore::text_delete(std::string space_id, std::string doc_id, std::string container,
                                                     std::uint32_t pos, std::uint32_t count) {
  return KESTRANE_DATA_WRITE(space_id, layer.text_delete(ctx, space_id, doc_id, container, pos, count));
}

std::expected<std::string, FfiError> DataStore::text_value(std::string space_id, std::string doc_id,
                                                           std::string container) {
  return KESTRANE_DATA_CALL(layer.text_value(ctx, space_id, doc_id, container));
}

std::expected<void, FfiError> DataStore::counter_increment(std::string space_id, std::string doc_id,
                                                           std::string container, double delta) {
  return KESTRANE_DATA_WRITE(space_id, layer.counter_increment(ctx, space_id, doc_id, container, delta));
}

std::expected<double, FfiError> DataStore::counter_value(std::string space_id, std::string doc_id,
                                                         std::string container) {
  return KESTRANE_DATA_CALL(layer.counter_value(ctx, space_id, doc_id, container));
}

std::expected<std::string, FfiError> DataStore::doc_json(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_CALL(layer.doc_json(ctx, space_id, doc_id));
}

std::expected<base::Bytes, FfiError> DataStore::export_raw(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_CALL(layer.export_raw(ctx, space_id, doc_id));
}

// Treated as a write: where the module does not admit writes to the space, its error is returned
// and flush_doc is not called.
std::expected<void, FfiError> DataStore::flush(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_WRITE(space_id, layer.flush_doc(ctx, space_id, doc_id));
}

// Names no space that could be admitted, so it goes to the module directly and not through the
// write macro.
std::expected<void, FfiError> DataStore::flush_all() { return KESTRANE_DATA_CALL(sync.flush_all()); }

std::expected<std::uint64_t, FfiError> DataStore::doc_size(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_CALL(layer.doc_size(ctx, space_id, doc_id));
}

// Takes no space: it acts on the handle's module, so other DataStore objects over the same handle
// are affected too.
std::expected<void, FfiError> DataStore::wipe_all() { return KESTRANE_DATA_CALL(sync.wipe_all()); }

// Works on the given bytes alone, without lock or module, so it can be used on a handle where data
// sync is not wired, and it has no FfiError to return.
std::string DataStore::attachment_hash(base::Bytes data) { return data_sync::attachment_hash(data); }

std::expected<void, FfiError> DataStore::set_interest(std::string space_id, std::vector<std::string> patterns) {
  return KESTRANE_DATA_CALL(sync.set_interest(space_id, patterns));
}

std::expected<std::string, FfiError> DataStore::doc_version(std::string space_id, std::string doc_id) {
  return KESTRANE_DATA_CALL(layer.doc_version(ctx, space_id, doc_id));
}

// Success carries no bytes: the result is void, so the host does not receive the attachment as
// this call's return value.
std::expected<void, FfiError> DataStore::fetch_attachment(std::string space_id, std::string hash) {
  return KESTRANE_DATA_CALL(sync.fetch_attachment(space_id, hash));
}

std::expected<void, FfiError> DataStore::fetch_attachment_from(std::string space_id, std::string member_id,
                                                               std::string hash) {
  return KESTRANE_DATA_CALL(sync.fetch_attachment_from(space_id, member_id, hash));
}

std::expected<void, FfiError> DataStore::decline_attachment(std::string space_id, std::string peer_id,
                                                            std::string hash) {
  return KESTRANE_DATA_CALL(sync.decline_attachment(space_id, peer_id, hash));
}

std::expected<void, FfiError> DataStore::provide_attachment(std::string space_id, std::string peer_id, std::string hash,
                                                            base::Bytes data) {
  // The bytes are moved into the module and not copied, but only once the body runs; if the lock
  // is refused or there is no module, they are dropped with the parameter.
  return KESTRANE_DATA_CALL(sync.provide_attachment(space_id, peer_id, hash, std::move(data)));
}

#undef KESTRANE_DATA_CALL

}  // namespace kestrane::ffi
