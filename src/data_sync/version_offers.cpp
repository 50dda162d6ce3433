// Version offers: when they go out and what they hold, and what a device
// does with the offer of a peer.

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

// Only a trailing star is a wildcard: "notes*" admits "notes" and "notes-2", a lone "*" admits
// every name, and a star elsewhere is compared literally.
bool pattern_matches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*') return name.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == name;
}

// An empty list matches nothing, which differs from having no list; callers test for a missing
// list first.
bool any_pattern_matches(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& p : patterns)
    if (pattern_matches(p, name)) return true;
  return false;
}

// The outcome is used directly as an index, so it must be 0 to 3 and the table must keep the order
// of RemovalOutcome.
std::string_view removal_outcome_name(int outcome) {
  constexpr std::string_view kNames[] = {"Deleted", "Kept", "Recorded", "Unchanged"};
  return kNames[outcome];
}

}  // namespace

// A space without an entry has no restriction and admits every document, while an entry with an
// empty list admits none.
bool DataSyncModule::interest_admits_doc(const std::string& space, const std::string& doc) const {
  auto it = interest_.find(space);
  return it == interest_.end() || any_pattern_matches(it->second, doc);
}

// Decides who hears of a change, with nullopt for nobody. In a group any excluded origin silences
// the offer, whereas a one-to-one space is silenced only when the origin is that very peer, so a
// change is not offered back to where it came from.
std::optional<SyncTarget> DataSyncModule::space_audience(const std::string& space,
                                                         const std::optional<std::string>& excluded) {
  if (auto roster = group_space_roster(space)) {
    // A change that came from a member is not pushed on by the others.
    if (excluded || !enabled_) return std::nullopt;
    if (!group_members_take_sync(space, *roster)) return std::nullopt;
    return SyncTarget::Group;
  }
  if (excluded && *excluded == space) return std::nullopt;
  if (is_data_peer(space)) return SyncTarget::Peer;
  return std::nullopt;
}

void DataSyncModule::offer_space_versions(const std::string& space,
                                          const std::optional<std::string>& excluded, std::string_view cause) {
  const std::optional<SyncTarget> audience = space_audience(space, excluded);
  if (!audience) return;
  if (*audience == SyncTarget::Group) {
    offer_group_versions(space, std::nullopt, cause);
    return;
  }
  offer_versions_to_peer(space, cause);
}

// The stamp is set before the offer is collected, so it records the attempt and stays even when
// the versions cannot be read and nothing goes out.
void DataSyncModule::offer_versions_to_peer(const std::string& peer, std::string_view cause) {
  offer_stamps_[peer] = env_->monotonic_ns();
  send_space_offer(peer, cause);
}

// Sends a full, unsolicited offer: reply is false, which makes the receiver answer with its own
// versions, and partial is false, which lets it take an unlisted document as one this device
// lacks. A failed read sends nothing, since an empty full offer would make that claim for every
// document.
void DataSyncModule::send_space_offer(const std::string& space, std::string_view cause) {
  const data_store::DataContext d = data_context();
  auto docs = layer_.collect_version_offer(d, space);
  if (!docs) {
    KLOG_WARN(kDataSyncTarget, "Could not read document versions", {"space", space}, {"cause", std::string(cause)},
              {"error", docs.error().display()});
    return;
  }
  std::map<std::string, std::string> gone = space_removals(space);
  const std::optional<std::vector<std::string>> want = offered_interest(space);
  KLOG_DEBUG(kDataSyncTarget, "Offering document versions", {"space", space}, {"cause", std::string(cause)},
             {"docs", std::to_string(docs->size())}, {"gone", std::to_string(gone.size())});
  send_versions(space, std::move(*docs), std::move(gone), want, false, false);
}

// Gives the removal floors of a space by document name. An empty map can mean that there are none,
// that the peer does not qualify, or that reading failed; the caller's offer still goes out in
// each case.
std::map<std::string, std::string> DataSyncModule::space_removals(const std::string& space) {
  std::map<std::string, std::string> out;
  // A group space's members get its removals without the per-peer tests.
  if (!group_space_roster(space) && (!is_data_peer(space) || !versions_.announces(space, 4))) return out;
  const data_store::DataContext d = data_context();
  // Opening the space loads its removal records.
  auto names = layer_.list_docs(d, space);
  if (!names) {
    // A data layer that is switched off or has no storage is an expected state here, so only other
    // failures are logged.
    if (names.error().kind() != ProtocolError::Kind::DataLayerDisabled &&
        names.error().kind() != ProtocolError::Kind::DataLayerNoStorage)
      KLOG_WARN(kDataSyncTarget, "Could not read this space's removals", {"space", space},
                {"error", names.error().display()});
    return out;
  }
  // Live documents are not filtered out: one that was kept after a peer's removal still has a
  // floor, so a name can appear among both the versions and the removals of one offer.
  for (const auto& [key, meta] : layer_.doc_metas())
    if (key.first == space) out.emplace(key.second, meta.gone);
  return out;
}

// Here nullopt leaves the interest out of the frame, and the receiver then filters nothing. An
// empty list would be sent as such and asks for no document at all.
std::optional<std::vector<std::string>> DataSyncModule::offered_interest(const std::string& space) {
  if (!group_space_roster(space) && (!is_data_peer(space) || !versions_.announces(space, 5)))
    return std::nullopt;
  auto it = interest_.find(space);
  if (it == interest_.end()) return std::nullopt;
  return it->second;
}

// Packs versions and floors into one or more frames. A reply with nothing to say is dropped, which
// lets an exchange come to an end, but an unsolicited offer is sent even when empty because it
// still asks for an answer.
void DataSyncModule::send_versions(const std::string& space,
                                   std::map<std::string, std::string> docs, std::map<std::string, std::string> gone,
                                   const std::optional<std::vector<std::string>>& want, bool reply, bool partial) {
  if (reply && docs.empty() && gone.empty()) return;
  struct OfferEntry {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> floor;
  };
  // Both maps are ordered by name, so the merged walk is too.
  std::vector<OfferEntry> entries;
  for (auto& [name, version] : docs) {
    OfferEntry e{name, std::move(version), std::nullopt};
    // A name with both a version and a floor becomes one entry, so both travel in the same frame.
    // Erasing the floor here leaves only names without a version for the loop below.
    if (auto it = gone.find(name); it != gone.end()) {
      e.floor = std::move(it->second);
      gone.erase(it);
    }
    entries.push_back(std::move(e));
  }
  for (auto& [name, floor] : gone) entries.push_back(OfferEntry{name, std::nullopt, std::move(floor)});
  // The entries without a version were appended after the others, so the list needs sorting to be
  // in name order overall.
  std::stable_sort(entries.begin(), entries.end(), [](const OfferEntry& a, const OfferEntry& b) { return a.name < b.name; });

  std::vector<VersionsBody> runs(1);
  std::size_t count = 0;
  for (auto& e : entries) {
    // An entry weighs 2 with both values and 1 otherwise. If the limit were 4, weights 2, 1 and 2
    // would put the third entry in a new run, since 3 + 2 exceeds 4. The test for a count above
    // zero keeps a run from being closed while empty.
    const std::size_t weight = (e.version ? 1 : 0) + (e.floor ? 1 : 0);
    if (count > 0 && count + weight > kOfferRunEntries) {
      runs.emplace_back();
      count = 0;
    }
    if (e.version) runs.back().docs.emplace(e.name, std::move(*e.version));
    if (e.floor) runs.back().gone.emplace(e.name, std::move(*e.floor));
    count += weight;
  }
  // Once the offer is split, every frame is marked partial. Without that the receiver would take
  // the documents listed in the other frames as missing and send them whole.
  const bool split = partial || runs.size() > 1;
  for (auto& run : runs) {
    run.reply = reply;
    run.partial = split;
    // The interest is repeated in each run because the receiver filters each frame by that frame's
    // own list.
    run.want = want;
    send_sync_frame(space, run);
  }
}

// A peer's removal. A floor says what the peer removed, and a peer can only
// remove what it held: the floor is clamped to this replica's version of the
// document before it is stored, so counters past it (a forged floor with
// huge counters) refuse no later content, and the document goes only when
// the floor names exactly what this replica holds. A floor past it (changes
// this replica never saw, or counters nobody wrote) keeps the document.
std::expected<DataSyncModule::RemovalOutcome, ProtocolError> DataSyncModule::apply_peer_removal(
    const std::string& space, const std::string& doc, const base::Bytes& offered) {
  if (auto s = data_store::validate_space_id(space); !s) return std::unexpected(s.error().into_protocol_error());
  if (auto n = data_store::validate_doc_name(doc); !n) return std::unexpected(n.error().into_protocol_error());
  auto floor_vv = data_store::decode_encoded_version(offered);
  if (!floor_vv) return std::unexpected(floor_vv.error().into_protocol_error());
  const data_store::DataContext d = data_context();
  auto names = layer_.list_docs(d, space);
  if (!names) return std::unexpected(names.error());
  const data_store::ProviderRef& prov = layer_.own_provider() ? layer_.own_provider() : d.state_provider;
  if (!prov) return std::unexpected(ProtocolError::data_layer_no_storage());
  const bool exists = std::find(names->begin(), names->end(), doc) != names->end();

  vorn::VersionVector local;
  if (exists) {
    if (auto flushed = layer_.flush_doc(d, space, doc); !flushed)
      KLOG_DEBUG(kDataLogTarget, "Could not flush before judging a removal; judging the last durable version",
                 {"space", space}, {"doc", doc}, {"error", flushed.error().display()});
    auto token = layer_.doc_version(d, space, doc);
    if (!token) return std::unexpected(token.error());
    auto bytes = base::base64_decode(*token);
    if (!bytes) return std::unexpected(ProtocolError::serialization("undecodable document version: invalid base64"));
    auto vv = data_store::decode_encoded_version(*bytes);
    if (!vv) return std::unexpected(ProtocolError::serialization("undecodable document version: " + vv.error().display()));
    local = std::move(*vv);
  }
  vorn::VersionVector clamped;
  // Takes the lower counter for each peer: a floor of {A:9, B:2} against a local {A:5, B:4} is
  // stored as {A:5, B:2}. Entries that come to zero are left out, so for a document not held here,
  // where the local version is empty, the clamped floor is empty as well.
  for (const auto& [peer, counter] : *floor_vv) {
    const vorn::Counter mine = local.get(peer);
    const vorn::Counter kept = counter < mine ? counter : mine;
    if (kept > 0) clamped.set(peer, kept);
  }
  const base::Bytes floor = data_store::encode_version_vector(clamped);
  // Compares the floor as received, not the clamped one. Clamping {A:9} to a local {A:5} would
  // look like an exact match and delete a document whose removal covered changes never seen here.
  const bool names_what_we_hold = exists && !local.empty() && floor_vv->ge(local) && local.ge(*floor_vv);
  base::Bytes merged = floor;
  if (std::optional<base::Bytes> old = layer_.removal_floor(space, doc)) {
    auto covers = data_store::compare_encoded_version_vectors(*old, floor);
    // An already covered floor changes nothing, except when it now names exactly what is held. Say
    // {A:7} met a local {A:5}: the document was kept and {A:5} stored. A later {A:5} is covered by
    // that floor but still has to delete the document.
    if (covers && *covers && !names_what_we_hold) return RemovalOutcome::Unchanged;
    auto m = data_store::merge_encoded_version_vectors(*old, floor);
    if (!m) return std::unexpected(m.error().into_protocol_error());
    merged = std::move(*m);
  }
  // The limit applies to the merged floor in bytes before base64, so a floor that grows over
  // several removals is refused as well, before anything is written.
  if (merged.size() > kFloorBytesMax)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("removal floor for {}/{} would exceed {} bytes", space, doc, kFloorBytesMax)));
  const std::string merged_text = base::base64_encode(merged);
  if (!exists) {
    auto meta = layer_.doc_metas().find({space, doc});
    // Recording a floor must not change whether the document counts as alive, so the flag is
    // carried over; without an earlier record it is false.
    const bool alive = meta != layer_.doc_metas().end() && meta->second.alive;
    if (auto w = layer_.record_doc_meta(d, prov, space, doc, data_store::DocMeta{merged_text, alive}); !w)
      return std::unexpected(w.error());
    return RemovalOutcome::Recorded;
  }
  if (names_what_we_hold) {
    auto removed = layer_.remove_one_doc(d, prov, space, doc, merged_text, protocol::DocRemovedBy::Peer);
    if (!removed) return std::unexpected(removed.error());
    // The index is written after the document is gone. An error from here therefore means that the
    // removal itself has already taken place.
    if (auto index = layer_.persist_space_index(d, prov, space); !index) return std::unexpected(index.error());
    if (*removed)
      KLOG_WARN(kDataLogTarget, "Removed a document a peer removed, but not every record could be deleted",
                {"space", space}, {"doc", doc}, {"detail", **removed});
    return RemovalOutcome::Deleted;
  }
  if (auto w = layer_.record_doc_meta(d, prov, space, doc, data_store::DocMeta{merged_text, true}); !w)
    return std::unexpected(w.error());
  return RemovalOutcome::Kept;
}

// Answers one offer in a fixed order: removals first, then creating what is missing, then sending
// what the peer lacks, and last the reply. Later phases build on earlier ones through the local
// version list. A bad entry is skipped or ends its own loop and does not stop the rest of the
// offer.
void DataSyncModule::handle_version_offer(const std::string& space, VersionsBody offer) {
  // Phase 1: the peer's interest.
  std::optional<std::vector<std::string>> peer_interest = std::move(offer.want);
  if (peer_interest && peer_interest->size() > kInterestPatternsMax) {
    KLOG_WARN(kDataSyncTarget, "A version offer declares more interest patterns than are read", {"space", space},
              {"patterns", std::to_string(peer_interest->size())});
    // The first patterns are kept and the rest dropped, so documents matched only by a dropped
    // pattern are not sent.
    peer_interest->resize(kInterestPatternsMax);
  }

  // Phase 2: removal floors.
  if (!offer.gone.empty() && !removal_allowed(space)) offer.gone.clear();
  for (const auto& [doc, floor_text] : offer.gone) {
    if (!data_store::validate_doc_name(doc)) {
      KLOG_WARN(kDataSyncTarget, "A removal names an invalid document", {"space", space}, {"doc", doc});
      continue;
    }
    // Checked on the text, before decoding, so an oversized floor costs no decoding work.
    if (floor_text.size() > kFloorTextMax) {
      KLOG_WARN(kDataSyncTarget, "Oversized removal floor in a sync frame", {"space", space}, {"doc", doc});
      continue;
    }
    if (!may_admit_doc(space, doc)) {
      KLOG_WARN(kDataSyncTarget, "Space is at its document ceiling; ignoring a removal for a new name",
                {"space", space}, {"doc", doc}, {"cap", std::to_string(kDocCeiling)});
      continue;
    }
    auto floor = base::base64_decode(floor_text);
    if (!floor) {
      KLOG_WARN(kDataSyncTarget, "Undecodable removal floor in a sync frame", {"space", space}, {"doc", doc},
                {"error", "invalid base64"});
      continue;
    }
    auto applied = apply_peer_removal(space, doc, *floor);
    if (applied) {
      KLOG_DEBUG(kDataSyncTarget, "Applied a removal from a peer", {"space", space}, {"doc", doc},
                 {"outcome", std::string(removal_outcome_name(static_cast<int>(*applied)))});
    } else {
      KLOG_WARN(kDataSyncTarget, "Could not apply a removal from a peer", {"space", space}, {"doc", doc},
                {"error", applied.error().display()});
    }
  }

  // Phase 3: local versions.
  const data_store::DataContext d = data_context();
  // Collected after the removals, so a document deleted just above is not listed here and is not
  // sent back to the peer that removed it.
  data_store::VersionOffer local;
  if (auto collected = layer_.collect_version_offer(d, space)) local = std::move(*collected);

  // Phase 4: documents the peer holds that this device lacks.
  std::map<std::string, std::string> created;
  for (const auto& [doc, token] : offer.docs) {
    if (local.contains(doc)) continue;
    if (!data_store::validate_doc_name(doc)) continue;
    if (auto offered = base::base64_decode(token)) {
      if (auto floor = layer_.removal_floor(space, doc)) {
        // Only a floor that covers the whole offered version blocks the document. With a floor of
        // {A:5}, an offer of {A:5} is ignored, while {A:6} holds something newer and goes on to
        // the tests below.
        auto covers = data_store::compare_encoded_version_vectors(*floor, *offered);
        if (covers && *covers) {
          KLOG_DEBUG(kDataSyncTarget, "Ignoring an offer of content a removal covers", {"space", space}, {"doc", doc});
          continue;
        }
      }
    }
    if (!interest_admits_doc(space, doc)) {
      KLOG_DEBUG(kDataSyncTarget, "Not creating a document outside this space's interest", {"space", space},
                 {"doc", doc});
      continue;
    }
    if (!may_admit_doc(space, doc)) {
      KLOG_WARN(kDataSyncTarget, "Space is at its document ceiling; ignoring the rest of the offer", {"space", space},
                {"cap", std::to_string(kDocCeiling)});
      // Leaves only this loop: documents created before the ceiling was reached still take part in
      // the phases below.
      break;
    }
    if (!create_doc(space, doc)) continue;
    auto version = layer_.doc_version(d, space, doc);
    if (!version) {
      KLOG_WARN(kDataSyncTarget, "Created a document from an offer but cannot read its version", {"space", space},
                {"doc", doc}, {"error", version.error().display()});
      continue;
    }
    // Listed in both maps: the local list serves the full answer, and the created list serves the
    // short answer to a reply, which names just these documents.
    local[doc] = *version;
    created[doc] = *version;
  }

  // Phase 5: what the peer lacks.
  for (const auto& [doc, token] : local) {
    // No interest list means that the peer takes everything; an empty one means that it takes
    // nothing.
    if (peer_interest && !any_pattern_matches(*peer_interest, doc)) continue;
    auto listed = offer.docs.find(doc);
    if (listed != offer.docs.end()) {
      // Equal tokens mean equal versions, so nothing is decoded or sent.
      if (listed->second == token) continue;
      auto peer_version = base::base64_decode(listed->second);
      if (!peer_version) {
        KLOG_WARN(kDataSyncTarget, "Undecodable version token in a sync frame", {"space", space}, {"doc", doc},
                  {"error", "invalid base64"});
        continue;
      }
      send_catch_up(space, doc, *peer_version);
    } else if (!offer.partial) {
      send_catch_up(space, doc, std::nullopt);
    }
  }

  // What the sender holds of the documents both hold, for trimming.
  std::map<std::string, vorn::VersionVector> held;
  // Documents the sender did not list, or listed with a token that does not decode, are left out,
  // so nothing is claimed about them.
  for (const auto& [doc, token] : offer.docs) {
    if (!local.contains(doc)) continue;
    auto bytes = base::base64_decode(token);
    if (!bytes) continue;
    if (auto vv = data_store::decode_encoded_version(*bytes)) held.emplace(doc, std::move(*vv));
  }
  // Holdings are noted under the group member being answered when there is one, otherwise under
  // the space itself. The last argument tells whether the offer was a full list.
  holdings_.note_offer(space, answer_member_ ? *answer_member_ : space, held, !offer.partial);

  // Phase 6: the answer.
  if (!offer.reply) {
    std::map<std::string, std::string> docs(local.begin(), local.end());
    send_versions(space, std::move(docs), space_removals(space), offered_interest(space), true, false);
  } else {
    send_versions(space, std::move(created), {}, std::nullopt, true, true);
  }
}

}  // namespace kestrane::data_sync
