#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "engine/arena/container_idx.h"
#include "engine/arena/engine_arena.h"
#include "engine/common/error.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/state/container_state.h"

namespace vorn {

inline constexpr const char* kDecodeContainerState = "Decode container state failed";

// A stored form read as far as its header, then its value.
struct EncodedContainer {
  SharedBytes bytes;
  std::size_t value_offset = 0;
  std::optional<std::size_t> state_offset;
  std::optional<VornValue> value;
};

// One container's slot in the container store: its stored form, read only
// as far as asked (header, then value, then state), or its decoded state.
// It only moves forward: bytes, bytes with a cached value, decoded.
class ContainerWrapper {
 public:
  // Parses the header of a stored form; flushed.
  static std::expected<ContainerWrapper, VornError> new_from_bytes(SharedBytes bytes);
  // A state that exists only in memory; not flushed.
  static ContainerWrapper from_state(ContainerState state, EngineArena& arena);

  ContainerType kind() const { return kind_; }
  std::uint16_t depth() const { return depth_; }
  const std::optional<ContainerID>& parent() const { return parent_; }
  bool flushed() const { return flushed_; }
  void set_flushed(bool f) { flushed_ = f; }
  bool is_decoded() const { return std::holds_alternative<ContainerState>(contents_); }
  // The decoded state, or null. Inline: every import's edit asks it.
  ContainerState* decoded() { return std::get_if<ContainerState>(&contents_); }
  bool has_cached_value() const;
  // Empty as far as a snapshot import cares: a decoded empty state, or a
  // stored form of at most 10 bytes.
  bool is_empty_for_import() const;
  // The wrapper's kind and the index's kind are the same. Inline: every
  // state look-up asks it, and mostly the index's code is the wrapper's.
  bool matches(ContainerIdx idx) const {
    if (idx.raw >> 27 == idx_code_) return true;
    // A known kind has that one code; an unknown one matches by its low
    // four bits however the index spells it.
    const ContainerType k = idx.kind();
    return k.is_unknown() && kind_.is_unknown() && (k.unknown_code() & 0x0F) == (kind_.unknown_code() & 0x0F);
  }

  std::expected<void, VornError> decode_value();
  std::expected<void, VornError> decode_state(ContainerIdx idx, const std::shared_ptr<const StyleConfigMap>& config);
  ContainerState& state();
  const ContainerState& state() const;

  std::expected<VornValue, VornError> get_value();
  std::expected<VornValue, VornError> peek_value() const;
  std::expected<std::optional<VornValue>, VornError> get_map_entry(std::string_view key);
  std::optional<std::uint64_t> text_len(PosType unit);
  std::uint64_t list_len();

  // kind, depth, parent, then the state's value and state sections.
  kestrane::base::Bytes encode() const;

 private:
  using Encoded = EncodedContainer;
  ContainerWrapper() : contents_(EncodedContainer{}) {}
  void set_kind(ContainerType kind) {
    kind_ = kind;
    idx_code_ = static_cast<std::uint8_t>(ContainerIdx::from_index_and_type(0, kind).raw >> 27);
  }

  ContainerType kind_;
  // The kind's code in a ContainerIdx, for matches.
  std::uint8_t idx_code_ = 0;
  std::uint16_t depth_ = 1;
  std::optional<ContainerID> parent_;
  std::variant<Encoded, ContainerState> contents_;
  bool flushed_ = false;
};

}  // namespace vorn
