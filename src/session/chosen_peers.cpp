#include "session/chosen_peers.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::session {
namespace {

using persistence::kStorageLogTarget;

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
  auto it = chosen_at_ms_.find(peer);
  if (it != chosen_at_ms_.end() && now >= it->second && now - it->second < kChosenPeerRewriteMs) return;
  if (it == chosen_at_ms_.end()) {
    make_room(ctx);
    it = chosen_at_ms_.emplace(std::string(peer), now).first;
  }
  it->second = now;
  if (!ctx.state_store) return;
  const std::string value = std::to_string(now);
  if (auto stored = persistence::persist_protocol_state_record(ctx, *ctx.state_store, kChosenPeersKeyType, peer,
                                                               base::as_bytes(value),
                                                               persistence::RecordWrite::Unawaited);
      !stored)
    KLOG_DEBUG(kStorageLogTarget, "A peer the host chose is kept for this run alone", {"peer", std::string(peer)},
               {"error", stored.error().display()});
}

void ChosenPeers::make_room(const persistence::PersistContext& ctx) {
  if (chosen_at_ms_.size() < kChosenPeersCapacity) return;
  const auto oldest = std::min_element(chosen_at_ms_.begin(), chosen_at_ms_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (ctx.state_store) (void)ctx.state_store->remove_unawaited(kChosenPeersKeyType, oldest->first);
  chosen_at_ms_.erase(oldest);
}

void ChosenPeers::restore(const persistence::PersistContext& ctx) {
  if (!ctx.state_store) return;
  auto listed = ctx.state_store->list_keys(kChosenPeersKeyType);
  if (!listed) {
    if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound)
      KLOG_WARN(kStorageLogTarget, "Failed to list the peers the host chose", {"error", listed.error().display()});
    return;
  }
  const std::size_t take = std::min(listed->size(), kChosenPeersCapacity);
  for (std::size_t i = 0; i < take; ++i) {
    const std::string& peer = (*listed)[i];
    auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, kChosenPeersKeyType, peer, nullptr);
    if (!read) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    const std::optional<std::int64_t> at = read_chosen_at(base::as_chars(found->value));
    if (!at) continue;
    auto it = chosen_at_ms_.find(peer);
    if (it != chosen_at_ms_.end()) {
      it->second = std::max(it->second, *at);
      continue;
    }
    make_room(ctx);
    chosen_at_ms_.emplace(peer, *at);
  }
}

}  // namespace kestrane::session
