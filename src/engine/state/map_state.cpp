/*
 * Holds the entries of one map container and turns changes to them into events, plain values and
 * snapshot bytes. Diffs, local ops and snapshot decoding all write through insert, which keeps the
 * count of present keys and the child links in step with the entries. Writers are compared in the
 * diff path alone, before insert is reached. Snapshot writer rows carry no keys, so encoder and
 * decoder must walk the keys in the same ascending order.
 */
#include "engine/state/map_state.h"

#include <algorithm>
#include <limits>

#include "base/varint.h"
#include "engine/common/mergeable.h"
#include "engine/encoding/value_codec.h"
#include "engine/handler/handler.h"
#include "engine/state/state_decode.h"

namespace vorn {

namespace {

// The pointer aims into v, so it must be used before v is moved from, overwritten or erased. Null
// covers both a deleted entry and a plain value.
const ContainerID* container_of(const std::optional<VornValue>& v) {
  if (!v || v->kind() != VornValue::Kind::Container) return nullptr;
  return &v->as_container();
}

void write_text(kestrane::base::Bytes& out, std::string_view s) {
  kestrane::base::write_uvarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// Overwrites without comparing writers; a caller that needs the comparison makes it first. An
// empty value marks the key deleted but keeps its entry, so size_ drops while entries_ does not
// shrink.
std::optional<MapValue> MapState::insert(const InternalString& key, MapValue value) {
  std::optional<MapValue> old;
  auto it = entries_.find(key);
  if (it != entries_.end()) old = it->second;
  const ContainerID* now = container_of(value.value);
  const ContainerID* before = old ? container_of(old->value) : nullptr;
  if (before && !(now && *now == *before)) child_to_key_.erase(*before);
  if (now) child_to_key_.insert_or_assign(*now, key);
  // A missing entry and a deleted one both count as not present: writing a value over a lone
  // deleted key takes size_ from 0 to 1, and deleting it again takes it back to 0.
  bool was_present = old && old->value.has_value();
  bool is_present = value.value.has_value();
  if (is_present && !was_present) ++size_;
  if (!is_present && was_present) --size_;
  // The value is moved last because `now` points into it.
  entries_.insert_or_assign(key, std::move(value));
  return old;
}

// Unlike insert with an empty value, this forgets the key's writer too, so later comparisons find
// nothing for it.
void MapState::remove(const InternalString& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (const ContainerID* c = container_of(it->second.value)) child_to_key_.erase(*c);
  if (it->second.value) --size_;
  entries_.erase(it);
}

std::optional<VornValue> MapState::get(std::string_view key) const {
  auto it = entries_.find(InternalString(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<ValueOrHandler> MapState::resolve(const std::optional<ContainerID>& own, const InternalString& key,
                                                const std::optional<VornValue>& value, EngineArena& arena) const {
  if (!value) return std::nullopt;
  // Needs the map's own id; when the arena has none for it, the value passes through as stored.
  VornValue v = own ? resolve_mergeable_marker(*own, key.as_str(), *value) : *value;
  if (v.kind() == VornValue::Kind::Container) {
    arena.register_container(v.as_container());
    return ValueOrHandler(Handler::attached(v.as_container(), nullptr));
  }
  return ValueOrHandler(std::move(v));
}

MapDelta MapState::apply_diff_and_convert(const MapInternalDiff& diff, const DiffApplyContext& ctx) {
  EngineArena& arena = ctx.upgrade();
  std::optional<ContainerID> own = arena.idx_to_id(idx_);
  MapDelta out;
  for (const auto& [key, entry] : diff.updated) {
    if (!entry) {
      if (ctx.mode != DiffMode::Checkout) fault("internal error: a map key removal outside checkout");
      remove(key);
      out.updated.insert_or_assign(key, ResolvedMapValue{std::nullopt, IdLp{0, std::numeric_limits<Lamport>::max()}});
      continue;
    }
    if (compares_writers(ctx.mode)) {
      // Only a strictly greater stored id wins and leaves the key out of the event; on a tie the
      // incoming entry is written again. Deleted entries are compared as well.
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.idlp() > entry->idlp()) continue;
    }
    insert(key, *entry);
    out.updated.insert_or_assign(key, ResolvedMapValue{resolve(own, key, entry->value, arena), entry->idlp()});
  }
  return out;
}

ApplyLocalOpReturn MapState::apply_local_op(const RawOp& op) {
  const auto* set = std::get_if<MapSet>(&op.content);
  if (!set) fault(kUnreachable);
  ApplyLocalOpReturn out;
  auto old = insert(set->key, MapValue{set->value, op.lamport, op.id.peer});
  if (old)
    if (const ContainerID* c = container_of(old->value)) out.deleted_containers.push_back(*c);
  return out;
}

MapDelta MapState::to_diff(EngineArena& arena) const {
  std::optional<ContainerID> own = arena.idx_to_id(idx_);
  MapDelta out;
  for (const auto& [key, e] : entries_)
    out.updated.insert_or_assign(key, ResolvedMapValue{resolve(own, key, e.value, arena), e.idlp()});
  return out;
}

VornValue MapState::get_value() const {
  std::vector<std::pair<std::string, VornValue>> kv;
  kv.reserve(size_);
  for (const auto& [key, e] : entries_)
    if (e.value) kv.emplace_back(std::string(key.as_str()), *e.value);
  return VornValue::from_map(VornMapValue::from_entries(std::move(kv)));
}

std::optional<ChildIndex> MapState::get_child_index(const ContainerID& child) const {
  auto it = child_to_key_.find(child);
  if (it == child_to_key_.end()) return std::nullopt;
  return ChildIndex{it->second};
}

// For a=1, b deleted, c=2 the bytes are: 2, then a and c with their values, 1, b, the peer table,
// and a writer row for each of a, b and c.
void MapState::encode_snapshot(kestrane::base::Bytes& out) const {
  kestrane::base::write_uvarint(out, size_);
  for (const auto& [key, e] : entries_) {
    if (!e.value) continue;
    write_text(out, key.as_str());
    serialize_value(*e.value, out);
  }
  kestrane::base::write_uvarint(out, entries_.size() - size_);
  for (const auto& [key, e] : entries_)
    if (!e.value) write_text(out, key.as_str());
  PeerTableWriter peers;
  // Fills the peer table first, since it is written ahead of the rows that hold indexes into it.
  for (const auto& [key, e] : entries_) peers.index_of(e.peer);
  peers.write(out);
  for (const auto& [key, e] : entries_) {
    kestrane::base::write_uvarint(out, peers.index_of(e.peer));
    kestrane::base::write_uvarint(out, e.lamp);
  }
}

// The present keys arrive already decoded in `value`; `state` starts at the deleted-key count.
std::expected<MapState, VornError> MapState::decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                             kestrane::base::ByteView state) {
  if (value.kind() != VornValue::Kind::Map) fault("internal error: a map value should be a map");
  StateDecodeCursor cur(state);
  auto deleted_count = cur.u64();
  if (!deleted_count) return std::unexpected(VornError::DecodeError{kDecodeMapKeysWithNoneValue});
  std::vector<std::string> deleted;
  deleted.reserve(bounded_reservation(*deleted_count, sizeof(std::string), cur.remaining()));
  for (std::uint64_t i = 0; i < *deleted_count; ++i) {
    auto t = cur.text();
    if (!t) return std::unexpected(VornError::DecodeError{kDecodeMapKeysWithNoneValue});
    deleted.emplace_back(*t);
  }
  auto peers = decode_peer_table(cur, kDecodeMapState);
  if (!peers) return std::unexpected(peers.error());
  struct Key {
    std::string_view text;
    const VornValue* value;  // none for a deleted key
  };
  // The views point into `value` and `deleted`, so neither may change while keys is in use.
  std::vector<Key> keys;
  for (const auto& [k, v] : value.as_map().entries) keys.push_back(Key{k, &v});
  for (const std::string& k : deleted) keys.push_back(Key{k, nullptr});
  // Merges both lists back into the order the writer rows were written in. If a text is in both,
  // the stable sort leaves the present one first, and the deletion, inserted later, replaces it.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.text < b.text; });
  MapState s(idx);
  for (const Key& k : keys) {
    auto index = read_state_varint(cur, kDecodeMapState);
    if (!index) return std::unexpected(index.error());
    auto lamp = read_state_varint(cur, kDecodeMapState);
    if (!lamp) return std::unexpected(lamp.error());
    // Checked before the cast below, which would cut a wider number down to a wrong lamport.
    if (*lamp > std::numeric_limits<Lamport>::max())
      return std::unexpected(state_decode_error(kDecodeMapState, ": lamport overflow"));
    auto peer = peer_at(*peers, *index, kDecodeMapState);
    if (!peer) return std::unexpected(peer.error());
    std::optional<VornValue> v;
    if (k.value) v = *k.value;
    s.insert(InternalString(k.text), MapValue{std::move(v), static_cast<Lamport>(*lamp), *peer});
  }
  if (!cur.at_end()) return std::unexpected(VornError::DecodeError{kDecodeMapState});
  return s;
}

}  // namespace vorn
