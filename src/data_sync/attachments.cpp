// Attachment questions (inside groups: group_attachments.cpp): a peer's request for bytes
// this device holds (told to the application, within a per-peer budget), a
// peer's refusal of a question this device put, the questions this device
// puts and declines, and the end of a question without bytes.

#include <fmt/format.h>

#include "base/hex.h"
#include "base/log.h"
#include "peers/attested_capabilities.h"
#include "crypto/sha256.h"
#include "data_store/data_value.h"
#include "data_sync/data_sync_module.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_sync {

using protocol::ProtocolError;

// The digest is compared as text with the hash a caller or peer named, so both sides must use the
// same hex case.
std::string attachment_hash(base::ByteView bytes) { return base::to_hex(crypto::sha256(bytes)); }

// Sends nothing back to the requester: an ignored request leaves a log line and an accepted one
// raises an event. The application then answers through provide_attachment or decline_attachment.
void DataSyncModule::handle_blob_request(const std::string& space,
                                         const std::string& hash, const std::optional<std::string>& to) {
  if (!data_store::validate_attachment_hash(hash)) {
    KLOG_WARN(kDataSyncTarget, "Blob request names something that is not a hash", {"space", space});
    return;
  }
  // Over a one-to-one session the requester is the space's peer; inside a
  // group it is the member, and the request must name this device.
  const std::string& requester = answer_member_ ? *answer_member_ : space;
  if (answer_member_) {
    if (!to) {
      KLOG_WARN(kDataSyncTarget, "A blob request inside a group names no member; ignoring", {"space", space});
      return;
    }
    if (*to != views_.peer_facts.local_user_id()) {
      KLOG_DEBUG(kDataSyncTarget, "A blob request names another member; not ours to answer", {"space", space});
      return;
    }
  } else if (!peer_carries_attachments(requester)) {
    KLOG_WARN(kDataSyncTarget, "A blob request came from a peer that never advertised carriage; ignoring",
              {"space", space});
    return;
  }
  // Admission records the request, so it comes after the checks above: a request dropped there
  // uses up none of the requester's budget. A repeat is told apart from an overrun because the
  // same hash asked twice counts once.
  switch (blob_requests_.admit(requester, hash, env_->monotonic_ns())) {
    case BlobRequestLedger::Admit::Repeated:
      KLOG_DEBUG(kDataSyncTarget, "Blob request repeated inside its window; ignoring", {"peer", requester});
      return;
    case BlobRequestLedger::Admit::OverBudget:
      KLOG_WARN(kDataSyncTarget, "Peer is over its blob-request budget; ignoring", {"peer", requester},
                {"budget", std::to_string(kBlobRequestBudget)});
      return;
    case BlobRequestLedger::Admit::Accepted: break;
  }
  views_.events.emit(protocol::event::DataAttachmentRequested{space, requester, hash});
}

void DataSyncModule::handle_blob_refusal(const std::string& space, const std::string& sender, const std::string& hash) {
  if (!data_store::validate_attachment_hash(hash)) {
    KLOG_WARN(kDataSyncTarget, "Blob refusal names something that is not a hash", {"space", space});
    return;
  }
  const std::string key = blob_fetch_key(space, hash);
  // The pointer refers to the entry inside the table, and taking the key destroys that entry, so
  // the match is settled first and the pointer is not used afterwards.
  const BlobFetch* fetch = blob_fetches_.find(key);
  // A fetch put to a group member can be refused by that member alone. A one-to-one fetch stores
  // no member, and there the sender must be the space's own id.
  const bool answers = fetch && (fetch->member ? *fetch->member == sender : sender == space);
  if (!answers) {
    KLOG_DEBUG(kDataSyncTarget, "A blob refusal answers no question we put to this peer", {"space", space},
               {"sender", sender});
    return;
  }
  (void)blob_fetches_.take(key);
  views_.events.emit(protocol::event::DataAttachmentUnavailable{space, sender, hash, std::string(kUnavailableDeclined)});
}

// Expects a fetch that has already left its table and turns it into the event the application
// waits for. The key is split at the first U+0001, so "bob", U+0001, "ab12" gives space "bob" and
// hash "ab12"; a key without the separator becomes the space, with an empty hash.
void DataSyncModule::end_blob_fetch(const EndedFetch& ended) {
  const std::size_t cut = ended.key.find('\x01');
  const std::string space = ended.key.substr(0, cut);
  const std::string hash = cut == std::string::npos ? std::string() : ended.key.substr(cut + 1);
  KLOG_DEBUG(kDataSyncTarget, "A blob fetch ended with no bytes", {"space", space},
             {"reason", std::string(ended.reason)});
  // A one-to-one fetch has no member, and its space id is the peer's id, so the space stands in
  // for the peer.
  views_.events.emit(protocol::event::DataAttachmentUnavailable{space, ended.member.value_or(space), hash,
                                                      std::string(ended.reason)});
}

void DataSyncModule::expire_blob_fetches() {
  // Expired entries are already out of the table when the loop starts, so raising events does not
  // disturb an iteration over it.
  for (const EndedFetch& ended : blob_fetches_.expire(env_->monotonic_ns())) end_blob_fetch(ended);
}

// The gate for one-to-one carriage in both directions: requests taken from a peer, and questions,
// refusals, attachments and large snapshots sent to it.
bool DataSyncModule::peer_carries_attachments(const std::string& peer) const {
  return is_data_peer(peer) && versions_.announces(peer, 3);
}

// Success means that the question was sent or is still fresh, not that bytes arrived. The outcome
// comes later as a received or unavailable event.
std::expected<void, ProtocolError> DataSyncModule::fetch_attachment(const std::string& space, const std::string& hash) {
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto h = data_store::validate_attachment_hash(hash); !h) return std::unexpected(h.error().into_protocol_error());
  if (group_space_roster(space))
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("space {} is a group: a reference names bytes and not who holds them, so ask a member with "
                    "data_fetch_attachment_from",
                    space)));
  if (!peer_carries_attachments(space))
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("peer {} did not advertise attachment carriage", space)));
  const std::string key = blob_fetch_key(space, hash);
  // Expiry runs before the repeat check and the insert, so a timed-out fetch of the same key ends
  // with its event instead of being silently replaced. For a key asked at 0 s with no chunk since,
  // a call at 10 s sends nothing, one at 40 s asks again, and one at 901 s first reports the
  // time-out and then asks again.
  expire_blob_fetches();
  const std::uint64_t now = env_->monotonic_ns();
  if (blob_fetches_.asked_lately(key, now)) {
    KLOG_DEBUG(kDataSyncTarget, "Blob fetch repeated inside its window; already asked", {"space", space});
    return {};
  }
  // Asking again for a key the table holds evicts nothing, since the insert reuses its place.
  // Otherwise a full table gives up one fetch, whose end must be reported here because the table
  // raises no events.
  if (std::optional<EndedFetch> evicted = blob_fetches_.make_room(key)) end_blob_fetch(*evicted);
  // The entry goes in before the question is sent: a refusal or a carried transfer is accepted
  // only if it finds one.
  blob_fetches_.insert(key, BlobFetch{std::nullopt, now, std::nullopt});
  send_sync_frame(space, NeedBlobBody{hash, std::nullopt});
  return {};
}

std::expected<void, ProtocolError> DataSyncModule::decline_attachment(const std::string& space, const std::string& peer,
                                                                      const std::string& hash) {
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto h = data_store::validate_attachment_hash(hash); !h) return std::unexpected(h.error().into_protocol_error());
  // The group branch comes before the comparison of peer and space, which would turn away a group
  // member, whose id is not the group's.
  if (auto roster = group_space_roster(space)) return decline_group_attachment(space, *roster, peer, hash);
  if (peer != space)
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("space {} is not the 1:1 space with {}", space, peer)));
  if (!peer_carries_attachments(peer))
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("peer {} did not advertise attachment carriage", peer)));
  send_sync_frame(space, BlobGoneBody{hash});
  return {};
}

std::expected<void, ProtocolError> DataSyncModule::provide_attachment(const std::string& space, const std::string& peer,
                                                                      const std::string& hash, base::Bytes bytes) {
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto h = data_store::validate_attachment_hash(hash); !h) return std::unexpected(h.error().into_protocol_error());
  if (bytes.empty()) return std::unexpected(ProtocolError::invalid_argument("an attachment must have bytes"));
  const std::optional<std::vector<std::string>> roster = group_space_roster(space);
  if (!roster && peer != space)
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("space {} is not the 1:1 space with {}", space, peer)));
  // Hashing before the paths split holds group and one-to-one sends to the same rule. The receiver
  // of a carried transfer hashes again and drops bytes that do not match, so a wrong buffer is
  // better refused here.
  const std::string computed = attachment_hash(bytes);
  if (computed != hash)
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("these bytes hash to {}, not to {}", computed, hash)));
  if (roster) return provide_group_attachment(space, *roster, peer, hash, bytes);
  // Exactly 4,194,304 bytes pass and one more is refused. The receiving side applies the same
  // ceiling in admit_carried_transfer and ends its fetch as too large.
  if (bytes.size() > kCarriedAttachmentCeiling)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("an attachment carried over a 1:1 session is at most {} bytes, and these are {}: it reaches the "
                    "peer whole in one event",
                    kCarriedAttachmentCeiling, bytes.size())));
  const core::DataPurpose purpose{core::DataPurpose::Attachment{hash}};
  protocol::DocumentCarrier* carrier = views_.ports.document_carrier();
  if (!carrier) return std::unexpected(ProtocolError::internal("no media path in this build"));
  // A repeat while the copy is crossing returns success, as the transfer under way already serves
  // it.
  if (carrier->data_transfer_in_flight(peer, purpose)) {
    KLOG_DEBUG(kDataSyncTarget, "These bytes are already crossing to this peer; not starting a second copy",
               {"peer", peer});
    return {};
  }
  // The media path takes only peers that announced attachment carriage.
  if (!peer_carries_attachments(peer))
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("peer {} did not advertise attachment carriage", peer)));
  // The bytes are moved into the carrier, so the hash and size checks have to be finished by now.
  auto sent = carrier->send_sealed_document(peer, std::move(bytes), hash, purpose);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// Drops what is remembered about a peer that is gone: its announced versions, holdings, data
// capabilities, requests and offer stamps. Fetches waiting on it are not just dropped but end with
// a peer_gone event, both those of its one-to-one space and those put to it as a group member.
void DataSyncModule::end_peer_transfers(const std::string& peer) {
  versions_.forget(peer);
  holdings_.forget_peer(peer);
  views_.capabilities.attested_capabilities().forget_data(peer);
  for (const EndedFetch& e : blob_fetches_.take_peer(peer)) end_blob_fetch(e);
  blob_requests_.forget(peer);
  std::erase_if(offer_stamps_, [&](const auto& e) {
    const std::string_view key = e.first;
    // The whole text before the separator is compared, so ending "al" leaves the stamps of "alice"
    // alone.
    return key.substr(0, key.find('\x01')) == peer;
  });
}

}  // namespace kestrane::data_sync
