// The opening steps every operation on one document shares, the typed
// operations and the views.

#include "data_store/data_layer.h"

#include "base/base64.h"
#include "data_store/names.h"

namespace kestrane::data_store {

using protocol::ProtocolError;

template <class T>
using PResult = std::expected<T, ProtocolError>;

namespace {

// Carries a DataError over to the ProtocolError that the operations return and passes a success
// value through. The void case is split off because there is no value to move out.
template <class T>
PResult<T> converted(std::expected<T, DataError> r) {
  if (!r) return std::unexpected(r.error().into_protocol_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

// The context receives what provider.get() returns, not the ProviderRef itself, so the caller
// keeps the provider alive while the context is in use. An environment given in the call's context
// takes precedence over the layer's own.
persistence::PersistContext DataLayer::persist_context(const DataContext& ctx, const ProviderRef& provider) const {
  persistence::PersistContext p;
  p.state_store = provider.get();
  p.record_key = ctx.record_key;
  p.env = ctx.env ? ctx.env : env_.get();
  return p;
}

// The layer's own provider wins over the one in the call's context, which is consulted only when
// own_provider_ is empty.
PResult<ProviderRef> DataLayer::provider(const DataContext& ctx) const {
  if (own_provider_) return own_provider_;
  if (ctx.state_provider) return ctx.state_provider;
  return std::unexpected(ProtocolError::data_layer_no_storage());
}

// The order decides which error a caller sees: the space id comes first, then the document name,
// then the enabled flag. A malformed name is therefore reported even while the layer is disabled.
PResult<void> DataLayer::check_doc_call(const std::string& space, const std::string& doc) const {
  if (auto s = validate_space_id(space); !s) return std::unexpected(s.error().into_protocol_error());
  if (auto d = validate_doc_name(doc); !d) return std::unexpected(d.error().into_protocol_error());
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  return {};
}

// Checks the call before looking for storage, so a bad name or a disabled layer is reported ahead
// of missing storage.
PResult<ProviderRef> DataLayer::doc_call_provider(const DataContext& ctx, const std::string& space,
                                                  const std::string& doc) const {
  if (auto checked = check_doc_call(space, doc); !checked) return std::unexpected(checked.error());
  return provider(ctx);
}

// Looks only at the entries in docs_ and loads nothing; null means the document is not held. The
// pointer refers into docs_ and must not be used once that entry is erased.
DocEntry* DataLayer::find_entry(const std::string& space, const std::string& doc) {
  auto it = docs_.find(DocKey{space, doc});
  return it == docs_.end() ? nullptr : &it->second;
}

// Shared opening of the operations below: check the call, pick the provider, load the document and
// return its entry. Read may instead yield an empty scratch entry for a document with nothing
// stored, and Grow is refused when the document is over its cap; Edit gets neither treatment. The
// pointer is borrowed from docs_ or unheld_, so callers use it at once and do not keep it.
PResult<DocEntry*> DataLayer::open_entry(const DataContext& ctx, const std::string& space, const std::string& doc,
                                         Access access) {
  auto prov = doc_call_provider(ctx, space, doc);
  if (!prov) return std::unexpected(prov.error());
  if (access == Access::Read && !find_entry(space, doc)) {
    // The space has to be opened before its set is consulted, or a stored document could be
    // mistaken for one without records.
    open_space(ctx, *prov, space);
    // The space's set lists every document with records here, so one it
    // lacks has nothing stored: it reads as empty and stays unheld.
    if (!is_marked_removed(space, doc) && !spaces_[space].contains(doc)) {
      // There is one scratch entry, so each such read destroys the previous one and any pointer to
      // it. It is not put in docs_, so find_entry does not see it and a later write still goes
      // through load_doc. A document marked as removed skips this branch.
      unheld_ = std::make_unique<DocEntry>();
      unheld_->handle = std::make_unique<DocHandle>(*env_, 1);
      return unheld_.get();
    }
  }
  // Runs for documents already held as well as for new ones. It reports only success or failure,
  // so the entry is looked up afterwards.
  if (auto loaded = load_doc(ctx, *prov, space, doc); !loaded) return std::unexpected(loaded.error());
  DocEntry* entry = find_entry(space, doc);
  if (!entry) return std::unexpected(document_vanished());
  // The cap stops growing operations only. Deletions open with Access::Edit, so content can still
  // be removed from a document that is over it.
  if (access == Access::Grow && entry->over_cap) return std::unexpected(ProtocolError::document_too_large(entry->compacted_bytes, kSizeCap));
  return entry;
}

PResult<void> DataLayer::map_set(const DataContext& ctx, const std::string& space, const std::string& doc,
                                 std::string_view map, std::string_view key, DataValue value) {
  // On an over-cap document this is refused even if the new value is smaller than the one it would
  // replace.
  auto e = open_entry(ctx, space, doc, Access::Grow);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->map_set(map, key, std::move(value)));
}

PResult<void> DataLayer::map_delete(const DataContext& ctx, const std::string& space, const std::string& doc,
                                    std::string_view map, std::string_view key) {
  // Not being a Read, a deletion in a document with nothing stored goes through load_doc and does
  // not work on the scratch entry.
  auto e = open_entry(ctx, space, doc, Access::Edit);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->map_delete(map, key));
}

PResult<void> DataLayer::list_push(const DataContext& ctx, const std::string& space, const std::string& doc,
                                   std::string_view list, DataValue value) {
  auto e = open_entry(ctx, space, doc, Access::Grow);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->list_push(list, std::move(value)));
}

PResult<void> DataLayer::list_delete(const DataContext& ctx, const std::string& space, const std::string& doc,
                                     std::string_view list, std::uint32_t index, std::uint32_t count) {
  auto e = open_entry(ctx, space, doc, Access::Edit);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->list_delete(list, index, count));
}

PResult<std::uint32_t> DataLayer::list_len(const DataContext& ctx, const std::string& space, const std::string& doc,
                                           std::string_view list) {
  // For a document with nothing stored, the answer comes from the scratch entry's fresh handle,
  // not from an error.
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->list_len(list));
}

PResult<void> DataLayer::text_insert(const DataContext& ctx, const std::string& space, const std::string& doc,
                                     std::string_view text, std::uint32_t pos, std::string_view content) {
  auto e = open_entry(ctx, space, doc, Access::Grow);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->text_insert(text, pos, content));
}

PResult<void> DataLayer::text_delete(const DataContext& ctx, const std::string& space, const std::string& doc,
                                     std::string_view text, std::uint32_t pos, std::uint32_t count) {
  auto e = open_entry(ctx, space, doc, Access::Edit);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->text_delete(text, pos, count));
}

PResult<std::string> DataLayer::text_value(const DataContext& ctx, const std::string& space, const std::string& doc,
                                           std::string_view text) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->text_value(text));
}

// Counts as growth whatever the sign of delta, so a decrement is also refused on an over-cap
// document.
PResult<void> DataLayer::counter_increment(const DataContext& ctx, const std::string& space, const std::string& doc,
                                           std::string_view counter, double delta) {
  auto e = open_entry(ctx, space, doc, Access::Grow);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->counter_increment(counter, delta));
}

PResult<double> DataLayer::counter_value(const DataContext& ctx, const std::string& space, const std::string& doc,
                                         std::string_view counter) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->counter_value(counter));
}

// The optional keeps an empty answer from the handle apart from a failure to open or read, which
// travels as the error.
PResult<std::optional<DataValue>> DataLayer::map_get(const DataContext& ctx, const std::string& space,
                                                     const std::string& doc, std::string_view map,
                                                     std::string_view key) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->map_get(map, key));
}

PResult<std::string> DataLayer::doc_json(const DataContext& ctx, const std::string& space, const std::string& doc) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->to_json());
}

// Measures afresh on each call and stores the result in the entry's compacted_bytes, the figure
// that open_entry quotes when it refuses growth. The over_cap flag is not changed here. For a
// document with nothing stored, the figure lands in the scratch entry and goes with it.
PResult<std::uint64_t> DataLayer::doc_size(const DataContext& ctx, const std::string& space, const std::string& doc) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  auto size = (*e)->handle->measure_compacted_size();
  if (!size) return std::unexpected(size.error().into_protocol_error());
  (*e)->compacted_bytes = *size;
  return *size;
}

PResult<base::Bytes> DataLayer::export_raw(const DataContext& ctx, const std::string& space, const std::string& doc) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->export_snapshot());
}

PResult<base::Bytes> DataLayer::export_state(const DataContext& ctx, const std::string& space, const std::string& doc) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  return converted((*e)->handle->export_shallow_snapshot());
}

PResult<std::string> DataLayer::doc_version(const DataContext& ctx, const std::string& space, const std::string& doc) {
  auto e = open_entry(ctx, space, doc, Access::Read);
  if (!e) return std::unexpected(e.error());
  // The encoded version is binary, so it is turned into base64 to fit the string result.
  return base::base64_encode((*e)->handle->encoded_version());
}

}  // namespace kestrane::data_store
