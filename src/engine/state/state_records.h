#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "engine/arena/container_idx.h"
#include "engine/arena/engine_arena.h"
#include "engine/common/container_id.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/common/value_or_handler.h"
#include "engine/common/fault.h"

// What crosses the container-state interface: the diffs handed in, the
// events handed back, the context of a diff batch and a local op's result.

namespace vorn {

// How a diff batch came about; decides whether concurrent writes are compared.
enum class DiffMode : std::uint8_t { Checkout = 0, Import = 1, ImportGreaterUpdates = 2, Linear = 3 };

inline bool compares_writers(DiffMode m) { return m == DiffMode::Import || m == DiffMode::ImportGreaterUpdates; }

// One map key's entry: its value (absent once deleted) and its writer.
struct MapValue {
  std::optional<VornValue> value;
  Lamport lamp = 0;
  PeerID peer = 0;

  IdLp idlp() const { return {peer, lamp}; }
  friend bool operator==(const MapValue&, const MapValue&) = default;
};

// key -> entry, or none: remove the key (checkout only).
struct MapInternalDiff {
  std::map<InternalString, std::optional<MapValue>> updated;
};

// A positional list diff from the diff calculation: inserted values are one
// value or a range of the arena's value list.
struct ListRawItem {
  enum class Kind : std::uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Retain;
  std::uint32_t len = 0;  // Retain, Delete
  std::optional<VornValue> value;              // Insert of one value
  std::pair<std::uint32_t, std::uint32_t> range{0, 0};  // Insert of arena values start..end
  IdFull id;                                   // Insert: the first value's id

  static ListRawItem retain(std::uint32_t n) { return {Kind::Retain, n, std::nullopt, {0, 0}, {}}; }
  static ListRawItem del(std::uint32_t n) { return {Kind::Delete, n, std::nullopt, {0, 0}, {}}; }
  static ListRawItem insert_one(VornValue v, IdFull id) { return {Kind::Insert, 0, std::move(v), {0, 0}, id}; }
  static ListRawItem insert_range(std::uint32_t start, std::uint32_t end, IdFull id) {
    return {Kind::Insert, 0, std::nullopt, {start, end}, id};
  }
  std::uint32_t insert_count() const {
    if (value) return 1;
    return range.second < range.first ? 0 : range.second - range.first;
  }
};
using ListRawDiff = std::vector<ListRawItem>;

struct CounterInternalDiff {
  double increment = 0;
};

struct ResolvedMapValue {
  std::optional<ValueOrHandler> value;
  IdLp idlp;
};

struct MapDelta {
  std::map<InternalString, ResolvedMapValue> updated;
};

struct CounterDiff {
  double value = 0;
};

struct UnknownDiff {};

// The child slot of a container in its parent.
struct ChildIndex {
  std::variant<InternalString, std::uint64_t, TreeID> v;
  friend bool operator==(const ChildIndex&, const ChildIndex&) = default;
};

struct DiffApplyContext {
  EngineArena* arena = nullptr;  // the document's arena for this call
  DiffMode mode = DiffMode::Import;

  EngineArena& upgrade() const {
    if (!arena) fault("internal error: the document's arena is gone");
    return *arena;
  }
};

struct ApplyLocalOpReturn {
  std::vector<ContainerID> deleted_containers;
};

}  // namespace vorn
