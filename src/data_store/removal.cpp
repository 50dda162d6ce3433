// Removal records with their floors, and the removal of documents and spaces.

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "data_store/data_layer.h"
#include "data_store/names.h"
#include "data_store/versions.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_store {

using protocol::ProtocolError;

// Writes the object form that read_doc_meta_record reads back, with both fields present. The floor
// in gone is base64 text, as removal_floor expects.
std::string write_doc_meta_record(const DocMeta& meta) {
  std::string out = "{\"gone\":";
  append_json_string(out, meta.gone);
  out += meta.alive ? ",\"alive\":true}" : ",\"alive\":false}";
  return out;
}

// Reads a removal record as an object or as an array of its fields in order, gone before alive.
// The floor is required in both shapes, while alive may be absent and then keeps the value a new
// DocMeta has. The floor is taken as plain text here; whether it is base64 shows only when
// removal_floor decodes it.
std::expected<DocMeta, std::string> read_doc_meta_record(std::string_view json) {
  namespace json_ns = base::json;
  json_ns::Reader r(json);
  DocMeta meta;
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error().display());
  if (*kind == json_ns::ValueKind::Array) {
    if (auto b = r.begin_array("a removal record"); !b) return std::unexpected(b.error().display());
    auto first = r.next_element();
    if (!first) return std::unexpected(first.error().display());
    if (!*first) return std::unexpected(json_ns::Error::missing_field("gone").display());
    auto gone = r.read_string("a floor");
    if (!gone) return std::unexpected(gone.error().display());
    meta.gone = std::move(*gone);
    auto second = r.next_element();
    if (!second) return std::unexpected(second.error().display());
    // With one element the array has already ended here, so only a two-element array needs the
    // further call that finds its end.
    if (*second) {
      auto alive = r.read_bool("a boolean");
      if (!alive) return std::unexpected(alive.error().display());
      meta.alive = *alive;
      auto end = r.next_element();
      if (!end) return std::unexpected(end.error().display());
      if (*end) return std::unexpected(std::string("invalid length, expected a record of two fields"));
    }
  } else {
    if (auto b = r.begin_object("a removal record"); !b) return std::unexpected(b.error().display());
    bool seen_gone = false;
    bool seen_alive = false;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error().display());
      if (!*key) break;
      if (**key == "gone") {
        if (seen_gone) return std::unexpected(json_ns::Error::duplicate_field("gone").display());
        seen_gone = true;
        auto gone = r.read_string("a floor");
        if (!gone) return std::unexpected(gone.error().display());
        meta.gone = std::move(*gone);
      } else if (**key == "alive") {
        if (seen_alive) return std::unexpected(json_ns::Error::duplicate_field("alive").display());
        seen_alive = true;
        auto alive = r.read_bool("a boolean");
        if (!alive) return std::unexpected(alive.error().display());
        meta.alive = *alive;
      } else if (auto s = r.skip(); !s) {
        return std::unexpected(s.error().display());
      }
    }
    // Checked after the loop because the fields of an object may come in any order.
    if (!seen_gone) return std::unexpected(json_ns::Error::missing_field("gone").display());
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error().display());
  return meta;
}

// Fills doc_meta_ with the readable removal records of one space and returns the names of those
// marked as not alive. A record that cannot be read is skipped, so one bad record does not hide
// the others. If the keys cannot be listed, the result is empty and doc_meta_ stays as it was.
std::vector<std::string> DataLayer::load_doc_meta(const DataContext& ctx, const ProviderRef& provider,
                                                  const std::string& space) {
  std::vector<std::string> removed;
  auto listed = provider->list_keys(kDocMetaKeyType);
  if (!listed) return removed;
  // One budget object is passed to the reads of the whole loop, not a new one for each record.
  persistence::DeleteBudget keep;
  keep.enforce = true;
  for (const auto& key : *listed) {
    // The listing covers the key type, not one space, so keys of other spaces are passed over. For
    // space "a", "ab/x" fails the slash test and "a/" is too short to name a document. The length
    // test comes first because key[space.size()] needs it.
    if (key.size() <= space.size() + 1 || !key.starts_with(space) || key[space.size()] != '/') continue;
    const std::string doc = key.substr(space.size() + 1);
    // A document name holds no slash, so a longer path is not a removal record of this space.
    if (doc.find('/') != std::string::npos) continue;
    auto rec = persistence::load_protocol_state_record(persist_context(ctx, provider), *provider, kDocMetaKeyType,
                                                       key, &keep);
    if (!rec) {
      KLOG_WARN(kDataTarget, "Failed to read a document removal record", {"space", space}, {"doc", doc},
                {"error", rec.error().display()});
      continue;
    }
    auto* found = std::get_if<persistence::ReadFound>(&*rec);
    if (!found) continue;
    auto meta = read_doc_meta_record(base::as_chars(found->value));
    if (!meta) {
      KLOG_WARN(kDataTarget, "Unreadable document removal record", {"space", space}, {"doc", doc},
                {"error", meta.error()});
      continue;
    }
    if (!meta->alive) removed.push_back(doc);
    // Records with alive set are kept too: their document is not removed, but removal_floor still
    // answers from their floor.
    doc_meta_[DocKey{space, doc}] = std::move(*meta);
  }
  return removed;
}

// Only stores the record and leaves doc_meta_ alone; record_doc_meta is the one that does both.
std::expected<void, ProtocolError> DataLayer::write_doc_meta(const DataContext& ctx, const ProviderRef& provider,
                                                             const std::string& space, const std::string& doc,
                                                             const DocMeta& meta) {
  const std::string record = write_doc_meta_record(meta);
  auto written = persistence::persist_protocol_state_record(persist_context(ctx, provider), *provider,
                                                            kDocMetaKeyType, doc_key_id(space, doc),
                                                            base::as_bytes(record));
  if (!written)
    return std::unexpected(
        text_error("failed to record the removal of " + space + "/" + doc + ": " + written.error().display()));
  return {};
}

// Storage comes first, then memory. If the write fails, doc_meta_ keeps its earlier entry and does
// not claim a removal that was never stored.
std::expected<void, ProtocolError> DataLayer::record_doc_meta(const DataContext& ctx, const ProviderRef& provider,
                                                              const std::string& space, const std::string& doc,
                                                              DocMeta meta) {
  if (auto w = write_doc_meta(ctx, provider, space, doc, meta); !w) return w;
  doc_meta_[DocKey{space, doc}] = std::move(meta);
  return {};
}

// A document with no entry counts as not removed, and so does one whose entry has alive set.
bool DataLayer::is_marked_removed(const std::string& space, const std::string& doc) const {
  auto it = doc_meta_.find(DocKey{space, doc});
  return it != doc_meta_.end() && !it->second.alive;
}

// Returns the decoded floor whether or not the document is alive now, so one that was removed and
// came back still has its floor. No entry and an undecodable floor both give nullopt.
std::optional<base::Bytes> DataLayer::removal_floor(const std::string& space, const std::string& doc) const {
  auto it = doc_meta_.find(DocKey{space, doc});
  if (it == doc_meta_.end()) return std::nullopt;
  auto bytes = base::base64_decode(it->second.gone);
  if (!bytes) {
    KLOG_WARN(kDataTarget, "Undecodable removal floor; treating the document as never removed", {"space", space},
              {"doc", doc}, {"error", "invalid base64"});
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The removal mark outweighs the space's list of names. Both are looked up in memory only, so the
// space has to be open before this is asked.
bool DataLayer::holds_doc(const std::string& space, const std::string& doc) const {
  if (is_marked_removed(space, doc)) return false;
  auto it = spaces_.find(space);
  if (it != spaces_.end() && it->second.contains(doc)) return true;
  KLOG_DEBUG(kDataTarget, "Nothing to remove: this device does not hold the document", {"space", space}, {"doc", doc});
  return false;
}

// Marks one document as removed, then drops it from memory and storage. An error means the removal
// was not recorded and the document is still in place. A value holding a text means it is removed
// but some records could not be deleted; an empty value means all went through. The caller must
// write the space index afterwards.
std::expected<std::optional<std::string>, ProtocolError> DataLayer::remove_one_doc(const DataContext& ctx,
                                                                                   const ProviderRef& provider,
                                                                                   const std::string& space,
                                                                                   const std::string& doc,
                                                                                   std::optional<std::string> given,
                                                                                   protocol::DocRemovedBy by) {
  std::string floor;
  // A floor handed in is used as it is, without reading the document's version or merging the
  // earlier floor.
  if (given) {
    floor = std::move(*given);
  } else if (auto version = doc_version(ctx, space, doc); !version) {
    return std::unexpected(version.error());
  } else if (floor = *version; auto old = removal_floor(space, doc)) {
    // The document has been removed before, so its old floor is merged with the present version.
    // Taking the version alone could lose what the earlier floor covered.
    auto current = base::base64_decode(floor);
    if (!current) return std::unexpected(ProtocolError::serialization("undecodable document version: invalid base64"));
    auto merged = merge_encoded_version_vectors(*old, *current);
    if (!merged) return std::unexpected(merged.error().into_protocol_error());
    floor = base::base64_encode(*merged);
  }
  // The mark is stored before anything is deleted. If deletion then stops halfway, the stored
  // record still says the document is removed, and load_doc_meta reports it so. The version had to
  // be read before this point, while the document was still there.
  if (auto recorded = record_doc_meta(ctx, provider, space, doc, DocMeta{floor, false}); !recorded)
    return std::unexpected(recorded.error());
  docs_.erase(DocKey{space, doc});
  // A failed deletion does not end the removal: the name still leaves the list and the event is
  // still sent, and the failure text goes back to the caller.
  auto failed = delete_doc_records(ctx, provider, space, doc);
  // Changes the list in memory only, which lets remove_space write the index once for many
  // documents.
  spaces_[space].erase(doc);
  if (ctx.emit) {
    protocol::event::DataDocRemoved removed;
    removed.space_id = space;
    removed.doc_id = doc;
    removed.by = by;
    ctx.emit(protocol::ProtocolEvent(std::move(removed)));
  }
  return failed;
}

// Removes one document, writes the index and then offers the space's new state. Removing a
// document that is not held succeeds and changes no record, index or offer.
std::expected<void, ProtocolError> DataLayer::remove_doc(const DataContext& ctx, const std::string& space,
                                                         const std::string& doc) {
  auto prov = doc_call_provider(ctx, space, doc);
  if (!prov) return std::unexpected(prov.error());
  // Must come before holds_doc, which answers from the space's state in memory.
  open_space(ctx, *prov, space);
  if (!holds_doc(space, doc)) return {};
  // A failed flush is only logged, since the floor can still come from the version in memory and
  // an unwritten edit should not block the removal.
  if (auto flushed = flush_doc(ctx, space, doc); !flushed)
    KLOG_DEBUG(kDataTarget, "Could not flush before removing; the floor is taken from the version held in memory",
               {"space", space}, {"doc", doc}, {"error", flushed.error().display()});
  auto removed = remove_one_doc(ctx, *prov, space, doc);
  if (!removed) return std::unexpected(removed.error());
  if (auto index = persist_space_index(ctx, *prov, space); !index) return index;
  if (ctx.offer) ctx.offer(space, kOfferDocumentRemoved);
  // Reported last, once the mark, the index and the offer are done. This error therefore does not
  // mean that the document is still there.
  if (*removed)
    return std::unexpected(text_error("document " + space + "/" + doc +
                                      " is removed, but not every record could be deleted: " + **removed));
  return {};
}

// Removes the documents held in a space one after another, going on after a failure and returning
// the first error at the end. An error can thus come back although other documents were removed.
std::expected<void, ProtocolError> DataLayer::remove_space(const DataContext& ctx, const std::string& space) {
  auto names = list_docs(ctx, space);
  if (!names) return std::unexpected(names.error());
  auto prov = provider(ctx);
  if (!prov) return std::unexpected(prov.error());
  std::vector<std::string> kept;
  for (const auto& doc : *names)
    if (holds_doc(space, doc)) kept.push_back(doc);
  // With nothing held there is no index to write and nothing to announce.
  if (kept.empty()) return {};
  // The flushes run for all documents before the first one is removed.
  for (const auto& doc : kept)
    if (auto flushed = flush_doc(ctx, space, doc); !flushed)
      KLOG_DEBUG(kDataTarget, "Could not flush before removing; the floor is taken from the version held in memory",
                 {"space", space}, {"doc", doc}, {"error", flushed.error().display()});
  std::optional<ProtocolError> first;
  for (const auto& doc : kept) {
    auto removed = remove_one_doc(ctx, *prov, space, doc);
    if (!removed) {
      if (!first) first = removed.error();
    } else if (*removed && !first) {
      first = text_error("document " + space + "/" + doc + " is removed, but not every record could be deleted: " +
                         **removed);
    }
  }
  // One index write covers the whole loop. It runs even after failures, so that the documents that
  // did go leave the stored list, and its own error is returned only if nothing failed before.
  if (auto index = persist_space_index(ctx, *prov, space); !index && !first) first = index.error();
  // What was removed is announced, also when a later step failed.
  if (ctx.offer) ctx.offer(space, kOfferSpaceRemoved);
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace kestrane::data_store
