#include "data_store/peer_blob.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/panic.h"
#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/encoding/blob.h"
#include "engine/encoding/change_block_header.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_block.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/updates_body.h"

namespace kestrane::data_store {

// What the reading keeps: the bytes its changes decode from (an updates
// blob's body, a snapshot's op-log section), a snapshot's op-log tables
// (blocks are read from them, no op log is set up over them), and the
// changes once decoded, all over one scratch arena.
struct PeerBlob::History {
  vorn::EngineArena arena;
  base::ByteView body;
  std::unique_ptr<vorn::ChangeStore> store;
  std::optional<std::vector<vorn::Change>> changes;
};

namespace {

constexpr const char* kPeerBlobPanicked = "engine panicked while reading a blob";
constexpr const char* kPeerBlobUnheldVersion = "a snapshot states a version its history does not hold";

std::expected<void, DataError> peer_blob_refuse_non_finite(const std::vector<vorn::Change>& changes) {
  for (const vorn::Change& change : changes) {
    for (const vorn::Op& op : change.ops.items()) {
      const auto* future = std::get_if<vorn::FutureContent>(&op.content.variant());
      const auto* counter = future ? std::get_if<vorn::FutureCounter>(future) : nullptr;
      if (counter && !std::isfinite(counter->delta))
        return std::unexpected(DataError::corrupt(fmt::format("a counter change adds {}, which no replica can hold",
                                                              non_finite_counter_name(counter->delta))));
    }
  }
  return {};
}

// A block's containers are listed in its header: one that names no counter
// holds no counter change. Where the list cannot be read, the changes are.
bool peer_blob_block_may_touch_a_counter(const vorn::ChangeBlock& block) {
  if (!block.bytes || !block.bytes->header) return true;
  auto encoded = vorn::EncodedBlock::deserialize(block.bytes->bytes.view());
  if (!encoded || !block.bytes->header->ensure_tables(*encoded)) return true;
  for (const vorn::ContainerID& cid : *block.bytes->header->cids())
    if (cid.container_type().kind() == vorn::ContainerType::Kind::Counter) return true;
  return false;
}

// Whether the blocks hold each peer's changes from where the history
// starts to the stated end, with no gap, and nothing past it.
bool peer_blob_blocks_bear_out(const vorn::ChangeStore& store, const vorn::VersionVector& start,
                               const vorn::VersionVector& end) {
  vorn::VersionVector reached = start;
  for (const auto& [key, block] : store.blocks()) {
    if (block->id() != key || block->counter_start != reached.get(block->peer)) return false;
    reached.set(block->peer, block->counter_end);
  }
  for (const auto& [peer, counter] : reached)
    if (end.get(peer) != counter) return false;
  for (const auto& [peer, counter] : end)
    if (reached.get(peer) != counter) return false;
  return true;
}

// Widens the versions to take in the change: per peer, its first counter
// and the end of its last op. False for a change past the counter range,
// which only a damaged or hostile blob holds.
bool peer_blob_span_change(const vorn::Change& change, vorn::VersionVector& start, vorn::VersionVector& end) {
  const std::span<const vorn::Op> ops = change.ops.items();
  const std::int64_t first = change.id.counter;
  const std::int64_t last = ops.empty() ? first
                                        : std::int64_t{ops.back().counter} + static_cast<std::int64_t>(ops.back().atom_len());
  const std::int64_t length = ops.empty() ? 0 : last - ops.front().counter;
  constexpr std::int64_t kMax = std::numeric_limits<vorn::Counter>::max();
  if (length < 0 || length > kMax || first + length > kMax) return false;
  const vorn::PeerID peer = change.id.peer;
  if (auto s = start.map().find(peer); s == start.map().end() || first < s->second)
    start.set(peer, static_cast<vorn::Counter>(first));
  if (auto e = end.map().find(peer); e == end.map().end() || first + length > e->second)
    end.set(peer, static_cast<vorn::Counter>(first + length));
  return true;
}

// One op of a peer's changes inside the span two histories are compared over.
struct PeerBlobOpAt {
  const vorn::Change* change;
  const vorn::Op* op;
};

std::vector<PeerBlobOpAt> peer_blob_ops_of(const std::vector<vorn::Change>& changes, vorn::PeerID peer,
                                           vorn::Counter from, vorn::Counter end) {
  std::vector<PeerBlobOpAt> out;
  for (const vorn::Change& change : changes) {
    if (change.id.peer != peer) continue;
    for (const vorn::Op& op : change.ops.items())
      if (op.ctr_end() > from && op.counter < end) out.push_back({&change, &op});
  }
  std::sort(out.begin(), out.end(),
            [](const PeerBlobOpAt& a, const PeerBlobOpAt& b) { return a.op->counter < b.op->counter; });
  return out;
}

// What comes before the atom at `at`: its change's predecessors where the
// change starts there, else the atom before it.
std::vector<vorn::ID> peer_blob_deps_at(const PeerBlobOpAt& o, vorn::Counter at) {
  if (o.change->id.counter == at) return o.change->deps.sorted_ids();
  return {vorn::ID{o.change->id.peer, at - 1}};
}

// The same content: list values and text by what they hold, not where the
// decoding put them in the arena; everything else as it stands.
bool peer_blob_same_content(const vorn::EngineArena& arena, const vorn::OpContent& a, const vorn::OpContent& b) {
  const vorn::ListOp* la = a.as_list();
  const vorn::ListOp* lb = b.as_list();
  if (la && lb) {
    if (const auto* x = la->get<vorn::ListInsert>()) {
      const auto* y = lb->get<vorn::ListInsert>();
      if (!y || x->pos != y->pos || x->slice.len() != y->slice.len()) return false;
      if (x->slice.is_unknown() || y->slice.is_unknown()) return x->slice.is_unknown() && y->slice.is_unknown();
      return arena.get_values(x->slice.start, x->slice.end) == arena.get_values(y->slice.start, y->slice.end);
    }
    if (const auto* x = la->get<vorn::ListInsertText>()) {
      const auto* y = lb->get<vorn::ListInsertText>();
      return y && x->pos == y->pos && x->unicode_len == y->unicode_len && x->slice == y->slice;
    }
  }
  return a == b;
}

// Whether two histories hold the same atoms over [from, end): both cover
// every counter, and each stretch where neither cuts matches.
bool peer_blob_same_atoms(const vorn::EngineArena& arena, const std::vector<PeerBlobOpAt>& a,
                          const std::vector<PeerBlobOpAt>& b, vorn::Counter from, vorn::Counter end) {
  std::size_t i = 0, j = 0;
  for (vorn::Counter at = from; at < end;) {
    while (i < a.size() && a[i].op->ctr_end() <= at) ++i;
    while (j < b.size() && b[j].op->ctr_end() <= at) ++j;
    if (i == a.size() || j == b.size() || a[i].op->counter > at || b[j].op->counter > at) return false;
    const PeerBlobOpAt& x = a[i];
    const PeerBlobOpAt& y = b[j];
    const vorn::Counter stop = std::min({end, x.op->ctr_end(), y.op->ctr_end()});
    if (x.change->lamport + static_cast<vorn::Lamport>(at - x.change->id.counter) !=
        y.change->lamport + static_cast<vorn::Lamport>(at - y.change->id.counter))
      return false;
    if (peer_blob_deps_at(x, at) != peer_blob_deps_at(y, at)) return false;
    const auto cut = [&](const vorn::Op& op) {
      return op.slice(static_cast<std::size_t>(at - op.counter), static_cast<std::size_t>(stop - op.counter));
    };
    const vorn::Op xs = cut(*x.op);
    const vorn::Op ys = cut(*y.op);
    if (!(xs.container == ys.container) || !peer_blob_same_content(arena, xs.content, ys.content)) return false;
    at = stop;
  }
  return true;
}

}  // namespace

std::string non_finite_counter_name(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf"; }

std::expected<PeerBlob, DataError> PeerBlob::read(base::ByteView blob) {
  auto header = vorn::parse_blob_header(blob);
  if (!header) return std::unexpected(DataError::corrupt(header.error().display()));
  PeerBlob out;
  out.bytes_ = blob;
  out.history_ = std::make_shared<History>();
  History& h = *out.history_;
  try {
    if (header->mode == vorn::EncodeMode::FastSnapshot) {
      auto sections = vorn::split_fast_snapshot_body(header->body);
      if (!sections) return std::unexpected(DataError::corrupt(sections.error().display()));
      h.body = sections->oplog;
      auto tables = vorn::ChangeStore::import_external(vorn::SharedBytes::copy_of(sections->oplog));
      if (!tables) return std::unexpected(DataError::corrupt(tables.error().display()));
      auto versions = vorn::ChangeStore::stored_versions(**tables);
      if (!versions) return std::unexpected(DataError::corrupt(versions.error().display()));
      out.kind_ = sections->shallow_root.empty() ? Kind::Snapshot : Kind::TrimmedSnapshot;
      out.start_vv_ = std::move(versions->first);
      out.end_vv_ = std::move(versions->second);
      h.store = std::make_unique<vorn::ChangeStore>(h.arena, std::make_shared<std::atomic<std::int64_t>>(0));
      h.store->read_blocks_from(std::move(*tables));
      // Every block is read here, once: the stated versions decide what the
      // blob brings and whether it may stand in for a document, so they
      // must be what the blocks hold. The counter scan reads them from here.
      h.store->load_blocks_in_range(std::nullopt, std::nullopt);
      if (!peer_blob_blocks_bear_out(*h.store, out.start_vv_, out.end_vv_))
        return std::unexpected(DataError::corrupt(kPeerBlobUnheldVersion));
      return out;
    }
    if (header->mode == vorn::EncodeMode::FastUpdates) {
      // Decoded once, for the versions it spans here and for the scan and
      // the checks later.
      h.body = header->body;
      auto decoded = vorn::decode_updates(vorn::VersionVector{}, h.body, h.arena);
      if (!decoded) return std::unexpected(DataError::corrupt(decoded.error().display()));
      for (const vorn::Change& change : *decoded)
        if (!peer_blob_span_change(change, out.start_vv_, out.end_vv_))
          return std::unexpected(DataError::corrupt(vorn::VornError(vorn::VornError::DecodeDataCorruptionError{}).display()));
      h.changes = std::move(*decoded);
      return out;
    }
  } catch (const Panic&) {
    return std::unexpected(DataError::corrupt(kPeerBlobPanicked));
  }
  return std::unexpected(
      DataError::corrupt(vorn::VornError(vorn::VornError::ImportUnsupportedEncodingMode{}).display()));
}

std::expected<const std::vector<vorn::Change>*, DataError> PeerBlob::changes() const {
  History& h = *history_;
  if (!h.changes) {
    std::expected<std::vector<vorn::Change>, vorn::VornError> decoded;
    try {
      decoded = is_snapshot() ? vorn::decode_snapshot_oplog(h.arena, h.body)
                              : vorn::decode_updates(vorn::VersionVector{}, h.body, h.arena);
    } catch (const Panic&) {
      return std::unexpected(DataError::corrupt(kPeerBlobPanicked));
    }
    if (!decoded) return std::unexpected(DataError::corrupt(decoded.error().display()));
    h.changes = std::move(*decoded);
  }
  return &*h.changes;
}

std::expected<void, DataError> PeerBlob::refuse_non_finite_counters() const {
  History& h = *history_;
  if (!h.store || h.changes) {
    auto all = changes();
    if (!all) return std::unexpected(all.error());
    return peer_blob_refuse_non_finite(**all);
  }
  try {
    // The reading loaded every block.
    for (const auto& [id, stored] : h.store->blocks()) {
      if (!stored->parsed() && !peer_blob_block_may_touch_a_counter(*stored)) continue;
      vorn::ChangeBlockPtr block = stored;
      // A block that does not decode is passed over, as the history's own
      // walk passes over it: nothing of it can be applied.
      if (!block->parsed() && !vorn::ensure_changes(block, h.arena)) continue;
      if (auto finite = peer_blob_refuse_non_finite(*block->changes); !finite) return finite;
    }
  } catch (const Panic&) {
    return std::unexpected(DataError::corrupt(kPeerBlobPanicked));
  }
  return {};
}

std::expected<bool, DataError> PeerBlob::carries_as(vorn::PeerID peer, vorn::Counter from, vorn::Counter end,
                                                    base::ByteView updates) const {
  auto theirs = changes();
  if (!theirs) return std::unexpected(theirs.error());
  auto header = vorn::parse_blob_header(updates);
  if (!header) return std::unexpected(DataError::engine(header.error().display()));
  History& h = *history_;
  try {
    // Decoded beside the blob's own changes, so that a container is one
    // index in both.
    auto ours = vorn::decode_updates(vorn::VersionVector{}, header->body, h.arena);
    if (!ours) return std::unexpected(DataError::engine(ours.error().display()));
    return peer_blob_same_atoms(h.arena, peer_blob_ops_of(**theirs, peer, from, end),
                                peer_blob_ops_of(*ours, peer, from, end), from, end);
  } catch (const Panic&) {
    return std::unexpected(DataError::corrupt(kPeerBlobPanicked));
  }
}

std::unique_ptr<vorn::KvStore> PeerBlob::oplog_store() const {
  if (!history_->store) return nullptr;
  return history_->store->external_kv().clone_store();
}

}  // namespace kestrane::data_store
