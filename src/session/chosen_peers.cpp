/*
 * Keeps a bounded set of peers the host chose, each with the wall-clock time of its choice, in
 * memory and, given a state store, as one record per peer holding that time as decimal text.
 * Choosing writes through to the store and restoring reads the records back; both evict the oldest
 * entry when a new peer finds the set full.
 */
#include "session/chosen_peers.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::session {
namespace {

std::optional<std::int64_t> read_chosen_at(std::string_view text) {
  auto at = base::json::read_whole(text, [](base::json::Reader& r) {
    return r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                         "the time a peer was chosen");
  });
  if (!at) return std::nullopt;
  return *at;
}

}  // namespace

void ChosenPeers::choose(const persistence::PersistContext& ctx, std::string_view peer) {
  const std::int64_t now = ctx.env ? ctx.env->wall_clock_ms() : 0;
  auto it = chosen_.find(peer);
  // A stored choice younger than kChosenPeerRewriteMs is left wholly unchanged, so its age counts
  // from the last write and repeated choices still renew it in time. A clock that went back, or an
  // earlier failed write, falls through to a new write.
  if (it != chosen_.end() && it->second.stored && now >= it->second.at_ms &&
      now - it->second.at_ms < kChosenPeerRewriteMs)
    return;
  // Room is made before inserting: the new entry has no real time yet and could itself be picked
  // as the oldest.
  if (it == chosen_.end()) {
    make_room(ctx);
    it = chosen_.emplace(std::string(peer), Choice{}).first;
  }
  it->second = Choice{now, false};
  if (!ctx.state_store) return;
  const std::string value = std::to_string(now);
  auto stored = persistence::persist_protocol_state_record(ctx, *ctx.state_store, kChosenPeersKeyType, peer,
                                                           base::as_bytes(value), persistence::RecordWrite::Unawaited);
  it->second.stored = stored.has_value();
  if (!stored)
    KLOG_DEBUG(persistence::kStorageLogTarget, "A peer the host chose is kept for this run alone",
               {"peer", std::string(peer)}, {"error", stored.error().display()});
}

void ChosenPeers::make_room(const persistence::PersistContext& ctx) {
  if (chosen_.size() < kChosenPeersCapacity) return;
  const auto oldest = std::min_element(chosen_.begin(), chosen_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
  // The record goes first, because erasing the entry destroys the key used here.
  if (ctx.state_store) (void)ctx.state_store->remove_unawaited(kChosenPeersKeyType, oldest->first);
  chosen_.erase(oldest);
}

void ChosenPeers::restore(const persistence::PersistContext& ctx) {
  if (!ctx.state_store) return;
  auto listed = ctx.state_store->list_keys(kChosenPeersKeyType);
  if (!listed) {
    if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound)
      KLOG_WARN(persistence::kStorageLogTarget, "Failed to list the peers the host chose",
                {"error", listed.error().display()});
    return;
  }
  const std::size_t take = std::min(listed->size(), kChosenPeersCapacity);
  for (std::size_t i = 0; i < take; ++i) {
    const std::string& peer = (*listed)[i];
    auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, kChosenPeersKeyType, peer, nullptr);
    // One unreadable record is skipped without ending the restore.
    if (!read) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    const std::optional<std::int64_t> at = read_chosen_at(base::as_chars(found->value));
    if (!at) continue;
    auto it = chosen_.find(peer);
    if (it != chosen_.end()) {
      // The later time wins: 500 held and 800 read gives 800.
      it->second.at_ms = std::max(it->second.at_ms, *at);
      continue;
    }
    make_room(ctx);
    // Marked stored, so a choice soon afterwards needs no rewrite.
    chosen_.emplace(peer, Choice{*at, true});
  }
}

}  // namespace kestrane::session
