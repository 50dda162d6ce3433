// A peer's changes on their way into the local replica: the gates, the mark
// kept around the import, the quarantine of blobs whose apply twice did not
// return, and what is asked of the sender when a change does not apply.

#include "base/base64.h"
#include "base/hex.h"
#include "base/log.h"
#include "crypto/sha256.h"
#include "data_store/names.h"
#include "data_store/versions.h"
#include "data_sync/data_sync_module.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"

namespace kestrane::data_sync {

using protocol::ProtocolError;

namespace {

std::string change_key_of(base::ByteView blob) {
  const crypto::Sha256Digest digest = crypto::sha256(blob);
  return base::to_hex(base::ByteView(digest.data(), 16));
}

persistence::PersistContext record_context(const data_store::DataContext& d, const data_store::ProviderRef& prov) {
  persistence::PersistContext p;
  p.state_store = prov.get();
  p.record_key = d.record_key;
  p.env = d.env;
  return p;
}

}  // namespace

bool DataSyncModule::may_admit_doc(const std::string& space, const std::string& doc) {
  const data_store::DataContext d = data_context();
  auto names = layer_.list_docs(d, space);
  if (!names) return true;  // a later step reports why the space does not open
  const auto& index = layer_.spaces().at(space);
  if (index.contains(doc)) return true;
  const auto& metas = layer_.doc_metas();
  if (metas.contains({space, doc})) return true;
  std::size_t removed = 0;
  for (auto it = metas.lower_bound({space, std::string()}); it != metas.end() && it->first.first == space; ++it)
    removed += !index.contains(it->first.second);
  return index.size() + removed < kDocCeiling;
}

void DataSyncModule::handle_remote_change(const std::string& space,
                                          const std::string& doc, const std::string& blob_text, bool snapshot) {
  if (!data_store::validate_doc_name(doc)) {
    KLOG_WARN(kDataSyncTarget, "Sync frame names an invalid document", {"space", space}, {"doc", doc});
    return;
  }
  if (!may_admit_doc(space, doc)) {
    KLOG_WARN(kDataSyncTarget, "Space is at its document ceiling; refusing a new one", {"space", space}, {"doc", doc},
              {"cap", std::to_string(kDocCeiling)});
    return;
  }
  if (blob_text.size() > kBlobTextMax) {
    KLOG_WARN(kDataSyncTarget, "Sync frame carries an oversized blob", {"space", space}, {"doc", doc});
    return;
  }
  auto blob = base::base64_decode(blob_text);
  if (!blob) {
    KLOG_WARN(kDataSyncTarget, "Undecodable blob in a sync frame", {"space", space}, {"doc", doc},
              {"error", "invalid base64"});
    return;
  }
  if (blob->size() > kFrameBudget) {
    KLOG_WARN(kDataSyncTarget, "Sync blob over the frame budget", {"space", space}, {"doc", doc},
              {"bytes", std::to_string(blob->size())});
    return;
  }
  apply_remote_change(space, doc, *blob, snapshot);
}

SyncRecord* DataSyncModule::sync_record(const std::string& space) {
  if (auto it = records_.find(space); it != records_.end()) return &it->second.record;
  const data_store::DataContext d = data_context();
  const data_store::ProviderRef& prov = layer_.own_provider() ? layer_.own_provider() : d.state_provider;
  if (!enabled_ || !prov) return &records_[space].record;
  persistence::DeleteBudget keep;
  keep.enforce = true;
  auto loaded = persistence::load_protocol_state_record(record_context(d, prov), *prov, data_store::kSyncKeyType,
                                                        space, &keep);
  // A record that may be readable later (the store failed, or its seal
  // waits for a key this session lacks) is neither replaced nor trusted:
  // writing over it would lose its quarantine list.
  if (!loaded || std::holds_alternative<persistence::ReadSkipped>(*loaded)) {
    KLOG_WARN(kDataSyncTarget, "Replication bookkeeping cannot be read now; the change waits for a later offer",
              {"space", space}, {"error", loaded ? std::string("record key unavailable") : loaded.error().display()});
    return nullptr;
  }
  SyncRecord& record = records_[space].record;
  if (auto* found = std::get_if<persistence::ReadFound>(&*loaded)) {
    if (auto read = read_sync_record(base::as_chars(found->value))) {
      record = std::move(*read);
    } else {
      // Written over at the next mark: what it quarantined must not go with it.
      record = salvage_sync_record(base::as_chars(found->value));
      KLOG_WARN(kDataSyncTarget, "Unreadable replication bookkeeping; the blobs it names stay quarantined",
                {"space", space}, {"error", read.error()}, {"kept", std::to_string(record.quarantined.size())});
    }
  }
  return &record;
}

void DataSyncModule::persist_sync_record(const std::string& space) {
  const data_store::DataContext d = data_context();
  const data_store::ProviderRef& prov = layer_.own_provider() ? layer_.own_provider() : d.state_provider;
  if (!enabled_ || !prov) return;
  const std::string text = write_sync_record(records_[space].record);
  auto written = persistence::persist_protocol_state_record(record_context(d, prov), *prov, data_store::kSyncKeyType,
                                                            space, base::as_bytes(text));
  if (!written)
    KLOG_WARN(kDataSyncTarget, "Could not persist replication bookkeeping", {"space", space},
              {"error", written.error().display()});
}

bool DataSyncModule::mark_was_stored(const std::string& space, const SyncRecord& record) {
  if (!record.in_flight_doc || !record.in_flight_end) return false;
  auto end = base::base64_decode(*record.in_flight_end);
  if (!end) return false;
  const data_store::DataContext d = data_context();
  auto version = layer_.doc_version(d, space, *record.in_flight_doc);
  if (!version) return false;
  auto held = base::base64_decode(*version);
  if (!held) return false;
  auto includes = data_store::compare_encoded_version_vectors(*held, *end);
  return includes && *includes;
}

void DataSyncModule::apply_remote_change(const std::string& space,
                                         const std::string& doc, const base::Bytes& blob, bool snapshot) {
  if (!data_store::validate_doc_name(doc)) {
    KLOG_WARN(kDataSyncTarget, "A remote blob names an invalid document", {"space", space}, {"doc", doc});
    return;
  }
  if (!interest_admits_doc(space, doc)) {
    KLOG_DEBUG(kDataSyncTarget, "Refusing a blob for a document outside this space's interest", {"space", space},
               {"doc", doc});
    return;
  }
  if (!may_admit_doc(space, doc)) {
    KLOG_WARN(kDataSyncTarget, "Space is at its document ceiling; refusing a new one", {"space", space}, {"doc", doc},
              {"cap", std::to_string(kDocCeiling)});
    return;
  }
  const std::string key = change_key_of(blob);
  SyncRecord* held = sync_record(space);
  if (!held) return;
  SyncRecord& record = *held;
  RecordState& state = records_[space];

  // A mark left by an apply that did not return. One that reached storage
  // after all (its document holds the version the blob reached) is only
  // cleared; the first real interruption of a blob gives it one more try,
  // the second quarantines it.
  if (record.in_flight) {
    const bool returned = state.stored_mark || mark_was_stored(space, record);
    if (!returned) {
      const std::string orphan = *record.in_flight;
      if (record.interrupted == orphan) {
        KLOG_WARN(kDataSyncTarget, "A previous run did not survive applying a remote change; quarantining it",
                  {"space", space});
        record.quarantine(orphan);
        record.interrupted.reset();
      } else {
        KLOG_WARN(kDataSyncTarget, "A previous run did not survive applying a remote change; it gets one more try",
                  {"space", space});
        record.interrupted = orphan;
      }
      record.clear_mark();
      state.stored_mark = false;
      persist_sync_record(space);
    } else {
      record.clear_mark();
    }
  }
  if (record.is_quarantined(key)) {
    KLOG_WARN(kDataSyncTarget, "Refusing a quarantined blob", {"space", space}, {"doc", doc});
    return;
  }

  // The blob is read once, for the mark, the checks and the import alike;
  // one that cannot be read is refused before anything is written for it.
  auto peer_blob = data_store::PeerBlob::read(blob);
  if (!peer_blob) {
    KLOG_WARN(kDataSyncTarget, snapshot ? "A snapshot from the peer was unreadable" : "Remote change refused",
              {"space", space}, {"doc", doc}, {"error", peer_blob.error().into_protocol_error().display()});
    return;
  }
  const data_store::DataContext d = data_context();
  const base::Bytes end = data_store::encode_version_vector(peer_blob->end_vv());

  // A removed document takes only content past its floor.
  (void)layer_.list_docs(d, space);
  if (std::optional<base::Bytes> floor = layer_.removal_floor(space, doc)) {
    if (auto covered = data_store::compare_encoded_version_vectors(*floor, end); covered && *covered) {
      KLOG_DEBUG(kDataSyncTarget, "Refusing a blob that carries only content a removal covers", {"space", space},
                 {"doc", doc});
      return;
    }
    if (layer_.is_marked_removed(space, doc)) {
      if (auto revived = layer_.create_doc(d, space, doc); !revived) {
        KLOG_WARN(kDataSyncTarget, "Could not bring back a removed document for a change that outlives its removal",
                  {"space", space}, {"doc", doc}, {"error", revived.error().display()});
        return;
      }
    }
  }

  bool preflush_failed = false;
  if (auto flushed = layer_.flush_doc(d, space, doc); !flushed) {
    if (flushed.error().kind() == ProtocolError::Kind::DocumentTooLarge) {
      KLOG_DEBUG(kDataSyncTarget,
                 "Local edits were flushed and pushed before applying a remote change; the document is over its cap "
                 "and refuses further growth",
                 {"space", space}, {"doc", doc});
    } else {
      KLOG_WARN(kDataSyncTarget, "Could not flush local edits before applying a remote change; they may still be pending",
                {"space", space}, {"doc", doc}, {"error", flushed.error().display()});
      preflush_failed = true;
    }
  }

  // The mark goes to storage before the import. When the import stores its
  // change, the stored version itself tells a later run that it returned,
  // so the mark is not written again to clear it.
  record.in_flight = key;
  record.in_flight_doc = doc;
  record.in_flight_end = base::base64_encode(end);
  state.stored_mark = false;
  persist_sync_record(space);
  auto outcome = layer_.import_remote_change(d, space, doc, *peer_blob);
  // Only a change applied whole brings the document to the blob's end
  // version, which is what tells a later run that this apply returned; one
  // that left changes waiting never gets there, so its mark is cleared now.
  const bool stored = outcome && *outcome == data_store::ApplyOutcome::Applied;
  if (stored) {
    state.stored_mark = true;
  } else {
    record.clear_mark();
    persist_sync_record(space);
  }

  if (!outcome) {
    KLOG_WARN(kDataSyncTarget, snapshot ? "A snapshot from the peer was unreadable" : "Remote change refused",
              {"space", space}, {"doc", doc}, {"error", outcome.error().display()});
    return;
  }
  switch (*outcome) {
    case data_store::ApplyOutcome::Applied:
      KLOG_DEBUG(kDataSyncTarget, "Applied a remote change", {"space", space}, {"doc", doc});
      // The sender holds all it sent.
      holdings_.note_held(space, answer_member_ ? *answer_member_ : space, doc, peer_blob->end_vv());
      if (preflush_failed) offer_space_versions(space, std::nullopt, "preflush_failure");
      return;
    case data_store::ApplyOutcome::AppliedWithPending:
      if (snapshot) {
        KLOG_WARN(kDataSyncTarget, "A snapshot from the peer did not apply; these replicas cannot be reconciled inline",
                  {"space", space}, {"doc", doc});
        return;
      }
      KLOG_DEBUG(kDataSyncTarget, "Remote change parked; asking for the gap", {"space", space}, {"doc", doc});
      request_gap(space, doc);
      return;
    case data_store::ApplyOutcome::AlreadyIncluded: return;
    case data_store::ApplyOutcome::NeedsSnapshot:
      if (snapshot) {
        KLOG_WARN(kDataSyncTarget,
                  "A snapshot from the peer cannot merge into this replica; the two have diverged past what "
                  "replication can reconcile",
                  {"space", space}, {"doc", doc});
        return;
      }
      KLOG_DEBUG(kDataSyncTarget, "Remote change needs a snapshot; asking for one", {"space", space}, {"doc", doc});
      send_sync_frame(space, NeedSnapshotBody{doc});
      return;
  }
}

void DataSyncModule::request_gap(const std::string& space, const std::string& doc) {
  const data_store::DataContext d = data_context();
  auto version = layer_.doc_version(d, space, doc);
  if (!version) {
    KLOG_WARN(kDataSyncTarget, "Could not read our version to ask for the gap", {"space", space}, {"doc", doc},
              {"error", version.error().display()});
    return;
  }
  send_versions(space, {{doc, *version}}, {}, std::nullopt, true, true);
}

}  // namespace kestrane::data_sync
