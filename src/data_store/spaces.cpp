// Spaces and their index, document creation and deletion, the wipe, and the
// move into a storage provider of the data layer's own.

#include "base/log.h"
#include "data_store/data_layer.h"
#include "data_store/names.h"
#include "data_store/snapshot_records.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"

namespace kestrane::data_store {

using protocol::ProtocolError;

namespace {

// The document name a key id of any data record names in the space, if any.
std::optional<std::string> doc_of_key(std::string_view key_id, std::string_view space) {
  // The character after the space id must be a slash, so "ab/notes/x" names "notes" in space "ab"
  // and nothing in space "a". The length test comes first to keep that index in range.
  if (key_id.size() <= space.size() || key_id.substr(0, space.size()) != space || key_id[space.size()] != '/')
    return std::nullopt;
  std::string_view rest = key_id.substr(space.size() + 1);
  // A key with no second slash gives npos here, which keeps the whole rest as the name.
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

// Loads a space's document names into spaces_ once; later calls return at the first line. The
// names are those in the stored index joined with those found in record keys, less the ones marked
// removed. Nothing here is reported to the caller: a failing index is logged and the listings
// stand in for it.
void DataLayer::open_space(const DataContext& ctx, const ProviderRef& provider, const std::string& space) {
  if (spaces_.contains(space)) return;
  std::set<std::string> docs;
  persistence::DeleteBudget keep;
  keep.enforce = true;
  auto index = persistence::load_protocol_state_record(persist_context(ctx, provider), *provider, kSpacesKeyType,
                                                       space, &keep);
  if (!index) {
    KLOG_WARN(kDataTarget, "Failed to read data space index", {"space", space}, {"error", index.error().display()});
  } else if (auto* found = std::get_if<persistence::ReadFound>(&*index)) {
    auto read = read_space_record(base::as_chars(found->value));
    if (!read) {
      KLOG_WARN(kDataTarget, "Unreadable data space index; rebuilding from records", {"space", space},
                {"error", read.error()});
    } else {
      docs = std::move(*read);
    }
  }
  // Records count as well as the index, so a document whose records were stored before the index
  // was saved is still found. A type that cannot be listed adds no names.
  for (std::string_view type : {kDocsKeyType, kDeltaKeyType}) {
    auto listed = provider->list_keys(type);
    if (!listed) continue;
    for (const auto& key : *listed)
      if (auto doc = doc_of_key(key, space)) docs.insert(std::move(*doc));
  }
  std::vector<std::string> unfinished;
  // A removed name that the index or a record key still mentions points to a removal that stopped
  // partway, so its records are deleted below. A removed name found in neither needs no work.
  for (auto& removed : load_doc_meta(ctx, provider, space))
    if (docs.erase(removed) > 0) unfinished.push_back(std::move(removed));
  spaces_[space] = std::move(docs);
  for (const auto& doc : unfinished) {
    KLOG_DEBUG(kDataTarget, "Finishing a removal a previous run did not complete", {"space", space}, {"doc", doc});
    (void)delete_doc_records(ctx, provider, space, doc);
  }
}

std::expected<void, ProtocolError> DataLayer::persist_space_index(const DataContext& ctx, const ProviderRef& provider,
                                                                  const std::string& space) {
  auto it = spaces_.find(space);
  // A space that was never opened has no known names, and writing an empty index for it could hide
  // stored ones. An opened space with no documents is still written.
  if (it == spaces_.end()) return {};
  const std::string record = write_space_record(it->second);
  auto written = persistence::persist_protocol_state_record(persist_context(ctx, provider), *provider, kSpacesKeyType,
                                                            space, base::as_bytes(record));
  if (!written) return std::unexpected(text_error("failed to persist data space index: " + written.error().display()));
  return {};
}

std::expected<std::vector<std::string>, ProtocolError> DataLayer::list_docs(const DataContext& ctx,
                                                                            const std::string& space) {
  // The id is checked before the enabled flag, so a bad id gets the same error whether or not the
  // layer is on.
  if (auto s = validate_space_id(space); !s) return std::unexpected(s.error().into_protocol_error());
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  auto prov = provider(ctx);
  if (!prov) return std::unexpected(prov.error());
  open_space(ctx, *prov, space);
  auto it = spaces_.find(space);
  if (it == spaces_.end()) return std::vector<std::string>{};
  // The names come from a std::set, so they are sorted and free of duplicates.
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

// Gathers space ids from the keys of four record types and from memory, without opening the
// spaces. A type whose listing fails is passed over, so the result holds what could be seen.
std::expected<std::vector<std::string>, ProtocolError> DataLayer::list_spaces(const DataContext& ctx) {
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  auto prov = provider(ctx);
  if (!prov) return std::unexpected(prov.error());
  std::set<std::string> ids;
  for (std::string_view type : {kSpacesKeyType, kDocsKeyType, kDeltaKeyType, kDocMetaKeyType}) {
    auto listed = (*prov)->list_keys(type);
    if (!listed) continue;
    for (const auto& key : *listed) {
      // Index keys are the bare space id; with no slash, find gives npos and the whole key is
      // taken. "ab/notes" gives "ab".
      std::string id = key.substr(0, key.find('/'));
      if (!id.empty() && validate_space_id(id)) ids.insert(std::move(id));
    }
  }
  // A space opened in this run has an entry in spaces_ even when nothing of it is stored yet.
  for (const auto& [id, docs] : spaces_) ids.insert(id);
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Deletes the snapshot with its parts and then the delta records, going on past failures and
// returning the text of the first. The space index and the document's metadata are left to the
// caller.
std::optional<std::string> DataLayer::delete_doc_records(const DataContext& ctx, const ProviderRef& provider,
                                                         const std::string& space, const std::string& doc) {
  (void)ctx;
  std::optional<std::string> first;
  const std::string prefix = doc_key_id(space, doc) + "/";
  if (auto r = remove_snapshot_record(*provider, space, doc); !r) remember_first_error(first, r.error());
  auto listed = provider->list_keys(kDeltaKeyType);
  if (!listed) {
    remember_first_error(first, listed.error());
  } else {
    for (const auto& key : *listed)
      if (key.starts_with(prefix))
        if (auto r = provider->remove(kDeltaKeyType, key); !r) remember_first_error(first, r.error());
  }
  return first;
}

std::expected<void, ProtocolError> DataLayer::create_doc(const DataContext& ctx, const std::string& space,
                                                         const std::string& doc) {
  if (auto checked = check_doc_call(space, doc); !checked) return checked;
  // A provider failure is passed over at this point; the second provider call below returns it if
  // it persists.
  if (auto p = provider(ctx)) {
    open_space(ctx, *p, space);
    // Creating a removed name again brings it back; the floor stays.
    if (is_marked_removed(space, doc)) {
      // Works on a copy, so a failed write does not alter the entry in doc_meta_ from here. at()
      // throws for a missing key, so this relies on is_marked_removed being true only for names
      // with an entry.
      DocMeta revived = doc_meta_.at(DocKey{space, doc});
      revived.alive = true;
      // The revived mark must be stored before the document is opened for editing. If the name
      // stayed marked removed in storage, open_space in a later run would take the new records for
      // an unfinished removal and delete them.
      if (auto written = record_doc_meta(ctx, *p, space, doc, std::move(revived)); !written) return written;
    }
  }
  auto entry = open_entry(ctx, space, doc, Access::Edit);
  if (!entry) return std::unexpected(entry.error());
  auto prov = provider(ctx);
  if (!prov) return std::unexpected(prov.error());
  return persist_space_index(ctx, *prov, space);
}

std::expected<void, ProtocolError> DataLayer::delete_doc(const DataContext& ctx, const std::string& space,
                                                         const std::string& doc) {
  auto prov = doc_call_provider(ctx, space, doc);
  if (!prov) return std::unexpected(prov.error());
  open_space(ctx, *prov, space);
  docs_.erase(DocKey{space, doc});
  // open_space has already made the entry for this space, so the subscript finds it rather than
  // adding one.
  spaces_[space].erase(doc);
  // The failure is held back until the index is saved, so a record that cannot be deleted does not
  // keep the index from being updated. If both fail, the index error is the one returned.
  auto failed = delete_doc_records(ctx, *prov, space, doc);
  if (auto index = persist_space_index(ctx, *prov, space); !index) return index;
  if (failed)
    return std::unexpected(text_error("failed to delete every record of document " + space + "/" + doc + ": " + *failed));
  return {};
}

// Works from key listings rather than from spaces_, so records of spaces never opened in this run
// go too. Having no provider counts as success and leaves memory as it was.
std::expected<void, ProtocolError> DataLayer::wipe_all(const DataContext& ctx) {
  auto prov = provider(ctx);
  if (!prov) return {};
  // Memory is emptied before storage, so the next open_space reads from the provider again, even
  // if some deletions below fail.
  docs_.clear();
  spaces_.clear();
  doc_meta_.clear();
  // Only the data store's own key types: custody and the rest are not ours.
  std::optional<std::string> first;
  for (std::string_view type : {kDocsKeyType, kDeltaKeyType, kSpacesKeyType, kSyncKeyType, kDocMetaKeyType}) {
    auto listed = (*prov)->list_keys(type);
    if (!listed) {
      remember_first_error(first, listed.error());
      // One type that cannot be listed does not stop the others from being wiped.
      continue;
    }
    for (const auto& key : *listed)
      if (auto r = (*prov)->remove(type, key); !r) remember_first_error(first, r.error());
  }
  if (first) return std::unexpected(text_error("failed to delete every data record: " + *first));
  return {};
}

std::expected<void, ProtocolError> DataLayer::open_with_storage(const DataContext& ctx, ProviderRef provider) {
  // Every open document goes into the new store compacted before anything
  // here changes; a failure leaves the old store in use, and what was
  // already written to the new one is taken out again.
  std::vector<std::pair<DocKey, std::uint64_t>> written;
  // Built for the new provider, since every write below goes there while the layer still uses the
  // old one.
  const persistence::PersistContext pctx = persist_context(ctx, provider);
  const auto undo = [&] {
    for (const auto& [key, size] : written) (void)remove_snapshot_record(*provider, key.first, key.second);
  };
  for (auto& [key, entry] : docs_) {
    auto blob = entry.handle->export_snapshot();
    if (!blob) {
      undo();
      return std::unexpected(blob.error().into_protocol_error());
    }
    auto stored = write_snapshot_record(pctx, *provider, key.first, key.second, *blob, 1);
    if (!stored) {
      undo();
      return std::unexpected(text_error("failed to persist compacted document: " + stored.error().display()));
    }
    // The size is kept because the exported blob is gone by the time the entries are updated
    // below.
    written.emplace_back(key, blob->size());
  }
  for (const auto& [space, docs] : spaces_) {
    auto stored = persistence::persist_protocol_state_record(pctx, *provider, kSpacesKeyType, space,
                                                             base::as_bytes(write_space_record(docs)));
    if (!stored) {
      undo();
      return std::unexpected(text_error("failed to persist data space index: " + stored.error().display()));
    }
  }
  for (const auto& [key, meta] : doc_meta_) {
    if (auto w = write_doc_meta(ctx, provider, key.first, key.second, meta); !w) {
      undo();
      return w;
    }
  }
  // The switch happens once every write has succeeded. The undo step uses the provider that is
  // moved away here, so no step that may need undoing can follow.
  own_provider_ = std::move(provider);
  for (const auto& [key, size] : written) {
    DocEntry& entry = docs_.at(key);
    entry.handle->mark_persisted();
    // The snapshot just written holds the whole document and no delta records were copied, so the
    // log restarts empty at sequence 0.
    entry.next_seq = 0;
    entry.log_bytes = 0;
    entry.compacted_bytes = size;
    entry.handle->compacted_size = size;
    entry.handle->bytes_since_measure = 0;
    entry.handle->deltas_since_compaction = 0;
    entry.compaction_allowed = true;
    entry.snapshot_bytes = size;
    // Mirrors the choice in write_snapshot_record: 4194304 bytes are stored whole and count as
    // generation 0, one byte more is stored as parts of generation 1.
    entry.snapshot_generation = size > kSnapshotPartBytes ? 1 : 0;
    entry.compaction_retry_bytes = 0;
  }
  return {};
}

}  // namespace kestrane::data_store
