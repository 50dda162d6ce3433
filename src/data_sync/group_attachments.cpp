// Attachment bytes inside a group space: the application names the member
// to ask, the asked member's application provides the bytes as chunk
// frames directed to the requester, and the requester joins them once all
// have come and checks them against the hash before handing them on.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "data_store/data_value.h"
#include "data_sync/data_sync_module.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_sync {

using protocol::ProtocolError;

namespace {

bool group_attachments_holds(const std::vector<std::string>& roster, const std::string& user) {
  return std::find(roster.begin(), roster.end(), user) != roster.end();
}

// Builds the error without returning it; the fetch, decline and provide paths each wrap it in
// std::unexpected when the roster lacks the user.
ProtocolError group_attachments_not_member(const std::string& user, const std::string& space) {
  return ProtocolError::invalid_argument(fmt::format("{} is not a member of {}", user, space));
}

}  // namespace

// Checks every precondition before touching the fetch table, so a refused call leaves a fetch
// already under way as it was. Success means the question was put, or had been put lately; the
// bytes come later through handle_blob_chunk, which reports them as an event.
std::expected<void, ProtocolError> DataSyncModule::fetch_attachment_from(const std::string& space,
                                                                         const std::string& member,
                                                                         const std::string& hash) {
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto h = data_store::validate_attachment_hash(hash); !h) return std::unexpected(h.error().into_protocol_error());
  // No roster means a one-to-one space, which has no members to choose from.
  const std::optional<std::vector<std::string>> roster = group_space_roster(space);
  if (!roster)
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("space {} is not a group; use data_fetch_attachment", space)));
  if (!group_attachments_holds(*roster, member)) return std::unexpected(group_attachments_not_member(member, space));
  // The roster can list this device too, so the membership check above does not rule out asking
  // ourselves.
  if (member == views_.peer_facts.local_user_id())
    return std::unexpected(ProtocolError::invalid_argument(
        "a group fetch names another member to ask, and a device is not a peer of itself"));
  if (!views_.capabilities.peer_speaks_data_version(member, 2))
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("nothing is known about whether member {} receives replication frames inside a group, and a "
                    "question they cannot intercept would be shown to them as text",
                    member)));
  // Attested capability alone passes: only the member's own announcement
  // can say it lacks version 6.
  const bool announced = versions_.announces(member, 1) || versions_.announces(member, 2);
  // A member that announced version 1 or 2 but does not speak 6 is refused here; one that
  // announced neither is let through on its attested version 2.
  if (announced && !views_.capabilities.peer_speaks_data_version(member, 6))
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("member {} does not carry attachment bytes inside a group", member)));

  // The key leaves the member out, so a space has one fetch per attachment, whoever was asked.
  const std::string key = blob_fetch_key(space, hash);
  // Runs before the lookup, so that a fetch it ends is not taken below for one still held.
  expire_blob_fetches();
  const std::uint64_t now = env_->monotonic_ns();
  // Three cases: a fetch held by another member is ended as evicted and the new member asked; one
  // put to the same member lately succeeds without a second frame; an older one to the same member
  // falls through and is asked again.
  if (BlobFetch* held = blob_fetches_.find(key)) {
    if (held->member != member) {
      std::optional<BlobFetch> old = blob_fetches_.take(key);
      end_blob_fetch(EndedFetch{key, old->member, kUnavailableEvicted});
    } else if (blob_fetches_.asked_lately(key, now)) {
      KLOG_DEBUG(kDataSyncTarget, "Blob fetch repeated inside its window; already asked", {"space", space},
                 {"peer", member});
      return {};
    }
  }
  if (std::optional<EndedFetch> evicted = blob_fetches_.make_room(key)) end_blob_fetch(*evicted);
  // The entry goes in before the question goes out, because handle_blob_chunk discards pieces that
  // have no entry. It starts with no assembly; the first accepted piece creates one.
  blob_fetches_.insert(key, BlobFetch{member, now, std::nullopt});
  // send_sync_frame takes only the space, so answer_member_ is what narrows the frame to one
  // member. The former value is put back afterwards, since this may run while another member's
  // frame is being handled, and handle_sync_frame also reads it to decide whether chunks are
  // accepted.
  std::optional<std::string> outer = std::exchange(answer_member_, member);
  send_sync_frame(space, NeedBlobBody{hash, member});
  answer_member_ = std::move(outer);
  return {};
}

std::expected<void, ProtocolError> DataSyncModule::decline_group_attachment(const std::string& space,
                                                                            const std::vector<std::string>& roster,
                                                                            const std::string& peer,
                                                                            const std::string& hash) {
  if (!group_attachments_holds(roster, peer)) return std::unexpected(group_attachments_not_member(peer, space));
  std::optional<std::string> outer = std::exchange(answer_member_, peer);
  send_sync_frame(space, BlobGoneBody{hash});
  answer_member_ = std::move(outer);
  return {};
}

std::expected<void, ProtocolError> DataSyncModule::provide_group_attachment(const std::string& space,
                                                                            const std::vector<std::string>& roster,
                                                                            const std::string& peer,
                                                                            const std::string& hash,
                                                                            const base::Bytes& bytes) {
  if (!group_attachments_holds(roster, peer)) return std::unexpected(group_attachments_not_member(peer, space));
  // Checked before the first chunk is sent, so an oversized attachment sends nothing rather than a
  // part.
  if (bytes.size() > kGroupAttachmentCeiling)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("an attachment carried inside a group is at most {} bytes, and these are {}: send it over a 1:1 "
                    "session instead",
                    kGroupAttachmentCeiling, bytes.size())));
  // Division rounded up: exactly kGroupChunkBytes gives one chunk, one byte more gives two, the
  // second holding a single byte.
  const auto n = static_cast<std::uint32_t>((bytes.size() + kGroupChunkBytes - 1) / kGroupChunkBytes);
  std::optional<std::string> outer = std::exchange(answer_member_, peer);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t from = std::size_t{i} * kGroupChunkBytes;
    const std::size_t size = std::min(kGroupChunkBytes, bytes.size() - from);
    send_sync_frame(space, ChunkBody{hash, i, n, base::base64_encode(base::ByteView(bytes.data() + from, size))});
  }
  answer_member_ = std::move(outer);
  return {};
}

// Each check returns before the fetch is changed, so a bad piece neither prolongs nor ends it, and
// the right piece can still arrive.
void DataSyncModule::handle_blob_chunk(const std::string& space, const std::string& sender, const ChunkBody& chunk) {
  if (!data_store::validate_attachment_hash(chunk.hash)) {
    KLOG_WARN(kDataSyncTarget, "A blob chunk names something that is not a hash", {"space", space});
    return;
  }
  // Indexes count from zero: with n = 3, only 0, 1 and 2 pass. The completeness test below relies
  // on this.
  if (chunk.n < 1 || chunk.n > kGroupChunkCount || chunk.i >= chunk.n) {
    KLOG_WARN(kDataSyncTarget, "A blob chunk declares a shape this layer does not carry", {"space", space},
              {"index", std::to_string(chunk.i)}, {"total", std::to_string(chunk.n)});
    return;
  }
  const std::string key = blob_fetch_key(space, chunk.hash);
  BlobFetch* fetch = blob_fetches_.find(key);
  if (!fetch) {
    KLOG_DEBUG(kDataSyncTarget, "Discarding a blob chunk nothing asked for", {"space", space});
    return;
  }
  if (fetch->member != sender) {
    KLOG_WARN(kDataSyncTarget, "Discarding a blob chunk from a member this fetch was not put to", {"space", space},
              {"sender", sender});
    return;
  }
  auto piece = base::base64_decode(chunk.blob);
  if (!piece) {
    KLOG_WARN(kDataSyncTarget, "Undecodable blob chunk", {"space", space}, {"error", piece.error().display()});
    return;
  }
  // Together with the limit on n, this bounds the memory one assembly can take.
  if (piece->size() > kGroupChunkBytes) {
    KLOG_WARN(kDataSyncTarget, "A blob chunk is over the frame budget", {"space", space},
              {"bytes", std::to_string(piece->size())});
    return;
  }
  // Any accepted piece keeps the fetch alive, even one the count refuses.
  fetch->asked_at_ns = env_->monotonic_ns();
  // The first accepted piece fixes the total that later ones must repeat.
  if (!fetch->assembly) fetch->assembly = BlobAssembly{chunk.n, {}};
  if (fetch->assembly->total != chunk.n) {
    KLOG_WARN(kDataSyncTarget, "A blob chunk contradicts the count its siblings declared", {"space", space},
              {"declared", std::to_string(fetch->assembly->total)}, {"arriving", std::to_string(chunk.n)});
    return;
  }
  // A repeated index replaces its piece, so the size counts distinct indexes: with a total of 3,
  // pieces 0, 2, 2 leave it at 2 and the fetch waits for 1.
  fetch->assembly->chunks.insert_or_assign(chunk.i, std::move(*piece));
  if (fetch->assembly->chunks.size() < fetch->assembly->total) return;

  // The entry leaves the table here, so `fetch` must not be used from this point on; `done` owns
  // the pieces.
  std::optional<BlobFetch> done = blob_fetches_.take(key);
  base::Bytes joined;
  // The join depends on the pieces being visited in index order, whatever order they arrived in.
  for (auto& [index, bytes] : done->assembly->chunks) joined.insert(joined.end(), bytes.begin(), bytes.end());
  if (attachment_hash(joined) == chunk.hash) {
    views_.events.emit(protocol::event::DataAttachmentReceived{space, sender, chunk.hash, base::base64_encode(joined)});
    return;
  }
  KLOG_WARN(kDataSyncTarget, "Assembled blob does not hash to what was asked for", {"space", space},
            {"sender", sender});
  // One wrong piece fails the whole attachment, as the hash covers only the joined bytes; nothing
  // is kept for another try.
  end_blob_fetch(EndedFetch{key, done->member, kUnavailableHashMismatch});
}

}  // namespace kestrane::data_sync
