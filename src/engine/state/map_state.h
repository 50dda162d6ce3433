/*
 * Stores one map container's entries together with two things derived from them, the count of
 * present keys and the links from child containers back to their keys. Only insert and remove
 * change these three, so diffs, local ops and decoding go through them to keep them in agreement.
 */
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/state/raw_op.h"
#include "engine/state/state_records.h"

namespace vorn {

inline constexpr const char* kDecodeMapKeysWithNoneValue = "Decode map keys_with_none_value failed";

// A map: every key's latest entry with its writer, deleted keys kept as
// entries without a value so their writers still take part in comparisons.
class MapState {
 public:
  explicit MapState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  // Counts present keys only; entries() can hold more.
  std::size_t size() const { return size_; }
  const std::map<InternalString, MapValue>& entries() const { return entries_; }

  std::optional<MapValue> insert(const InternalString& key, MapValue value);
  void remove(const InternalString& key);
  std::optional<VornValue> get(std::string_view key) const;

  MapDelta apply_diff_and_convert(const MapInternalDiff& diff, const DiffApplyContext& ctx);
  // Children found in the diff are still registered in the arena, though the event is dropped.
  void apply_diff(const MapInternalDiff& diff, const DiffApplyContext& ctx) { apply_diff_and_convert(diff, ctx); }
  ApplyLocalOpReturn apply_local_op(const RawOp& op);
  MapDelta to_diff(EngineArena& arena) const;
  VornValue get_value() const;
  // A map whose one key was deleted has size 0 yet is not empty here, as its entry remains.
  bool is_state_empty() const { return entries_.empty(); }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const;

  // Value bytes (present keys in ascending order), then state bytes.
  void encode_snapshot(kestrane::base::Bytes& out) const;
  static std::expected<MapState, VornError> decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                            kestrane::base::ByteView state);

 private:
  std::optional<ValueOrHandler> resolve(const std::optional<ContainerID>& own, const InternalString& key,
                                        const std::optional<VornValue>& value, EngineArena& arena) const;

  ContainerIdx idx_;
  std::map<InternalString, MapValue> entries_;
  // Lets get_child_index find a child's key without scanning entries_.
  std::unordered_map<ContainerID, InternalString> child_to_key_;
  std::size_t size_ = 0;
};

}  // namespace vorn
