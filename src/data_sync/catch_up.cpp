// The sending side of document content (catch-up, snapshots, pushed local
// commits), the settle tick, interest patterns and the DataStore calls that
// replicate what they change.

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "data_store/names.h"
#include "data_store/versions.h"
#include "data_sync/data_sync_module.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_sync {

using protocol::ProtocolError;

namespace {

// These first three travel in the DataDocUnsyncable event, so their text is visible to the
// application; the fourth appears in a log line.
constexpr const char* kReasonNoMediaPath = "peer_cannot_carry_snapshots";
constexpr const char* kReasonOverCeiling = "over_record_ceiling";
constexpr const char* kReasonGroupNoMediaPath = "group_space_has_no_media_path";
constexpr std::string_view kCatchUpNoMediaPath = "no media path in this build";

}  // namespace

// Sends the least that brings the peer up to date: nothing if it is current, a delta if that fits
// a frame, otherwise a snapshot. A peer that gave no version is treated as holding nothing and
// gets a snapshot at once. Failures are logged and end the attempt.
void DataSyncModule::send_catch_up(const std::string& space, const std::string& doc,
                                   const std::optional<base::Bytes>& peer_version) {
  if (!peer_version) {
    send_snapshot(space, doc, true);
    return;
  }
  const data_store::DataContext d = data_context();
  auto failed = [&](const std::string& error) {
    KLOG_WARN(kDataSyncTarget, "Could not compute catch-up", {"space", space}, {"doc", doc}, {"error", error});
  };
  // The version's value is not used; a failure to read it ends the attempt before the entry is
  // looked up.
  if (auto version = layer_.doc_version(d, space, doc); !version) return failed(version.error().display());
  data_store::DocEntry* entry = layer_.find_entry(space, doc);
  if (!entry) return failed(data_store::document_vanished().display());
  auto exported = entry->handle->export_updates_since(*peer_version);
  if (!exported) return failed(exported.error().display());
  if (std::holds_alternative<data_store::UpToDate>(*exported)) return;
  // The budget is checked against the raw bytes. Base64 then turns every 3 bytes into 4
  // characters, so the text sent is about a third longer than the size measured here.
  if (auto* updates = std::get_if<data_store::UpdateDelta>(&*exported); updates && updates->bytes.size() <= kFrameBudget) {
    send_sync_frame(space, DeltaBody{doc, base::base64_encode(updates->bytes)});
    return;
  }
  // A version that decodes to an empty vector means the same as no version: the peer holds
  // nothing. One that does not decode counts as holding something, which keeps send_snapshot from
  // sending the state without its history.
  const auto peer_vv = data_store::decode_encoded_version(*peer_version);
  send_snapshot(space, doc, peer_vv && peer_vv->empty());
}

void DataSyncModule::send_snapshot(const std::string& space, const std::string& doc, bool peer_has_nothing) {
  const data_store::DataContext d = data_context();
  auto snapshot = layer_.export_raw(d, space, doc);
  if (!snapshot) {
    KLOG_WARN(kDataSyncTarget, "Could not export document for catch-up", {"space", space}, {"doc", doc},
              {"error", snapshot.error().display()});
    return;
  }
  // A peer that holds nothing of the document builds on none of its
  // history: the state alone crosses where the whole history cannot.
  if (snapshot->size() > kFrameBudget && peer_has_nothing)
    if (auto state = layer_.export_state(d, space, doc); state && state->size() < snapshot->size())
      snapshot = std::move(*state);
  // The snapshot may have been replaced by the smaller state export, so this check and the ones
  // below measure what would really be sent.
  if (snapshot->size() <= kFrameBudget) {
    send_sync_frame(space, SnapshotBody{doc, base::base64_encode(*snapshot)});
    return;
  }
  // A larger one crosses the media path, sealed and marked with its
  // document, and only to the peer of a one-to-one space.
  if (group_space_roster(space)) {
    report_doc_unsyncable(space, doc, snapshot->size(), kReasonGroupNoMediaPath);
    return;
  }
  // The refusals run in a fixed order and the first that applies is the reason reported: an
  // oversized document in a group is reported for the group, not for its size. The receiver
  // enforces the same record ceiling in admit_carried_transfer.
  if (snapshot->size() > kRecordCeiling) {
    report_doc_unsyncable(space, doc, snapshot->size(), kReasonOverCeiling);
    return;
  }
  // Groups have returned by now, so the space id is the peer's id and can be passed as such here
  // and to the carrier.
  if (!peer_carries_attachments(space)) {
    report_doc_unsyncable(space, doc, snapshot->size(), kReasonNoMediaPath);
    return;
  }
  const core::DataPurpose purpose{core::DataPurpose::Snapshot{doc}};
  protocol::DocumentCarrier* carrier = views_.ports.document_carrier();
  // A missing carrier, like a failed send, is logged without an event: the document is not
  // reported as unsyncable.
  if (!carrier) {
    KLOG_DEBUG(kDataSyncTarget, "Snapshot carriage deferred", {"space", space}, {"doc", doc},
               {"error", std::string(kCatchUpNoMediaPath)});
    return;
  }
  if (carrier->data_transfer_in_flight(space, purpose)) {
    KLOG_DEBUG(kDataSyncTarget, "This document is already crossing to the peer; not starting a second copy",
               {"space", space}, {"doc", doc});
    return;
  }
  // The size is logged ahead of the send because the send moves the bytes out of the snapshot.
  KLOG_DEBUG(kDataSyncTarget, "Carrying a snapshot over the media path", {"space", space}, {"doc", doc},
             {"bytes", std::to_string(snapshot->size())});
  if (auto sent = carrier->send_sealed_document(space, std::move(*snapshot), doc, purpose); !sent)
    KLOG_DEBUG(kDataSyncTarget, "Snapshot carriage deferred", {"space", space}, {"doc", doc},
               {"error", sent.error().display()});
}

// Keeps no record of what it reported, so the same document raises the event again at each attempt
// that fails this way.
void DataSyncModule::report_doc_unsyncable(const std::string& space,
                                           const std::string& doc, std::uint64_t bytes, std::string_view reason) {
  KLOG_WARN(kDataSyncTarget, "Document cannot be replicated", {"space", space}, {"doc", doc},
            {"bytes", std::to_string(bytes)}, {"reason", std::string(reason)});
  protocol::event::DataDocUnsyncable e;
  e.space_id = space;
  e.doc_id = doc;
  e.bytes = bytes;
  e.reason = std::string(reason);
  views_.events.emit(protocol::ProtocolEvent(std::move(e)));
}

// The name comes from the peer, so it is validated before the layer is asked about it. A listing
// that fails is handled like a document that is not there: a log line and no answer.
void DataSyncModule::serve_snapshot_request(const std::string& space, const std::string& doc) {
  if (!data_store::validate_doc_name(doc)) {
    KLOG_WARN(kDataSyncTarget, "Snapshot request names an invalid document", {"space", space}, {"doc", doc});
    return;
  }
  const data_store::DataContext d = data_context();
  auto names = layer_.list_docs(d, space);
  if (!names || std::find(names->begin(), names->end(), doc) == names->end()) {
    KLOG_DEBUG(kDataSyncTarget, "Snapshot request for a document we do not hold", {"space", space}, {"doc", doc});
    return;
  }
  KLOG_DEBUG(kDataSyncTarget, "Serving a snapshot the peer asked for", {"space", space}, {"doc", doc});
  send_snapshot(space, doc);
}

// Replicates one commit as it happens, as an inline delta if that fits a frame and as an offer of
// versions if not. A commit without an origin is a local one and also schedules a settle offer for
// its space.
void DataSyncModule::push_committed(const data_store::CommitNotice& notice) {
  if (!space_audience(notice.space, notice.origin)) return;
  if (!notice.origin) {
    SettleEntry& settle = pending_settles_[notice.space];
    // Each local commit in the space pushes the shared deadline back, so the offer waits for a
    // full quiet delay: commits at 0 and at half the delay settle at one and a half delays. The
    // set keeps a document committed twice from being offered twice.
    settle.deadline_ns = env_->monotonic_ns() + kSettleDelayNs;
    settle.docs.insert(notice.doc);
  }
  // A compacted commit offers versions whatever the size of its delta, so this test comes before
  // the size test.
  if (notice.compacted) {
    offer_space_versions(notice.space, notice.origin, "oversized_commit");
    return;
  }
  if (notice.delta.size() > kFrameBudget) {
    KLOG_DEBUG(kDataSyncTarget, "Change too large to push inline; offering versions instead", {"space", notice.space},
               {"doc", notice.doc}, {"bytes", std::to_string(notice.delta.size())});
    offer_space_versions(notice.space, notice.origin, "oversized_delta");
    return;
  }
  send_sync_frame(notice.space, DeltaBody{notice.doc, base::base64_encode(notice.delta)});
}

// Offers the versions of documents whose spaces have gone quiet. Due spaces are collected in a
// first pass because the second erases from the map, which would invalidate the iterator of a loop
// over it.
void DataSyncModule::data_sync_tick() {
  if (pending_settles_.empty()) return;
  const std::uint64_t now = env_->monotonic_ns();
  std::vector<std::string> due;
  for (const auto& [space, entry] : pending_settles_)
    if (entry.deadline_ns <= now) due.push_back(space);
  for (const auto& space : due) {
    // The entry leaves the map before the audience is checked, so a settle with nobody to hear it
    // is dropped and not retried at the next tick.
    SettleEntry entry = std::move(pending_settles_.at(space));
    pending_settles_.erase(space);
    if (!space_audience(space, std::nullopt)) continue;
    const data_store::DataContext d = data_context();
    std::map<std::string, std::string> docs;
    for (const auto& doc : entry.docs) {
      auto names = layer_.list_docs(d, space);
      // A document removed since its commit is left out, and one whose version cannot be read is
      // skipped below without holding back the others.
      if (!names || std::find(names->begin(), names->end(), doc) == names->end()) continue;
      auto version = layer_.doc_version(d, space, doc);
      if (!version) {
        KLOG_WARN(kDataSyncTarget, "Could not read a version to settle", {"space", space}, {"doc", doc},
                  {"error", version.error().display()});
        continue;
      }
      docs.emplace(doc, std::move(*version));
    }
    if (docs.empty()) continue;
    KLOG_DEBUG(kDataSyncTarget, "Local commits went quiet; offering their versions", {"space", space},
               {"cause", "settle"}, {"docs", std::to_string(docs.size())});
    send_versions(space, std::move(docs), {}, std::nullopt, false, true);
  }
}

// --- The DataStore calls that replication follows.

std::expected<void, ProtocolError> DataSyncModule::set_interest(const std::string& space,
                                                                const std::vector<std::string>& patterns) {
  // All the checks come before the first change to the stored patterns, so a refused call leaves
  // the earlier interest in force.
  if (auto s = data_store::validate_space_id(space); !s) return std::unexpected(s.error().into_protocol_error());
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  const data_store::DataContext d = data_context();
  if (!layer_.own_provider() && !d.state_provider) return std::unexpected(ProtocolError::data_layer_no_storage());
  if (patterns.size() > kInterestPatternsMax)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("at most {} interest patterns per space, got {}", kInterestPatternsMax, patterns.size())));
  for (const auto& pattern : patterns) {
    // A lone star is let through here, since removing its suffix would leave an empty name to
    // validate. For the rest a single trailing star comes off: "notes*" is checked as "notes",
    // while "a**" is checked as "a*".
    if (pattern == "*") continue;
    std::string_view name = pattern;
    if (name.ends_with('*')) name.remove_suffix(1);
    if (auto checked = data_store::validate_doc_name(name); !checked)
      return std::unexpected(ProtocolError::invalid_argument(
          fmt::format("Fan interest pattern is a document name with an optional trailing `*`: {} {}", pattern,
                      checked.error().display())));
  }
  std::optional<std::vector<std::string>> before;
  if (auto it = interest_.find(space); it != interest_.end()) before = it->second;
  std::optional<std::vector<std::string>> after;
  // Interest in everything is stored as no entry, so setting "*" on a space that had none compares
  // equal and offers nothing. An empty list is stored as an entry and does count as a change from
  // that.
  if (patterns.size() == 1 && patterns.front() == "*") {
    interest_.erase(space);
  } else {
    interest_[space] = patterns;
    after = patterns;
  }
  // The lists are compared in order, so the same patterns rearranged also lead to a new offer.
  if (before != after) offer_space_versions(space, std::nullopt, "interest_changed");
  return {};
}

std::expected<void, ProtocolError> DataSyncModule::create_doc(const std::string& space, const std::string& doc) {
  // A refused write returns its own error before the layer is touched.
  if (auto admitted = admit_write(space); !admitted) return admitted;
  return layer_.create_doc(data_context(), space, doc);
}

std::expected<void, ProtocolError> DataSyncModule::remove_doc(const std::string& space, const std::string& doc) {
  return layer_.remove_doc(data_context(), space, doc);
}

std::expected<void, ProtocolError> DataSyncModule::remove_space(const std::string& space) {
  return layer_.remove_space(data_context(), space);
}

// The in-memory state goes first, so no pending settle can offer versions of wiped documents. It
// stays cleared even if the layer's wipe then returns an error.
std::expected<void, ProtocolError> DataSyncModule::wipe_all() {
  interest_.clear();
  pending_settles_.clear();
  records_.clear();
  holdings_.clear();
  return layer_.wipe_all(data_context());
}

}  // namespace kestrane::data_sync
