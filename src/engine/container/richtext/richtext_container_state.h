#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "engine/arena/container_idx.h"
#include "engine/common/error.h"
#include "engine/container/richtext/richtext_state.h"
#include "engine/delta/richtext_delta.h"
#include "engine/delta/text_delta.h"
#include "engine/op/list_op.h"
#include "engine/state/state_records.h"

namespace vorn {

// The raw text diff of the diff calculation, over entity positions.
using RichtextRawDiff = RichtextDelta;
// A text container's event: event positions, inserts carrying styles.
using TextEventDelta = TextDelta;

// The difference of one edit, as a one-op import makes it: the run kept
// before it, then a deleted run (del > 0) or the inserted chunk. It applies
// as the rope of those two items does, without the rope's tree being built,
// walked and freed per import.
struct RichtextSoleEdit {
  std::uint64_t retain = 0;
  std::uint64_t del = 0;
  TextChunk text;

  // The same difference as a rope, for the paths that read one.
  RichtextRawDiff to_rope() const;
};

// The text kind of the container states: the text state, built or still as
// the loader a snapshot decoded into, with the shared style configuration.
class RichtextContainerState {
 public:
  RichtextContainerState(ContainerIdx idx, std::shared_ptr<const StyleConfigMap> config)
      : state_(RichtextState{}), idx_(idx), config_(std::move(config)) {}
  RichtextContainerState(ContainerIdx idx, std::shared_ptr<const StyleConfigMap> config, RichtextStateLoader loader)
      : state_(std::move(loader)), idx_(idx), config_(std::move(config)), update_counter_(1) {}

  ContainerIdx idx() const { return idx_; }
  std::uint64_t update_counter() const { return update_counter_; }
  bool is_loaded() const { return std::holds_alternative<RichtextState>(state_); }
  const std::shared_ptr<const StyleConfigMap>& style_config() const { return config_; }

  void materialize();
  RichtextState& state() {
    materialize();
    return std::get<RichtextState>(state_);
  }

  void apply_diff(const RichtextRawDiff& diff);
  // A difference that deletes or inserts past the text's end, which only a
  // damaged history gives, refused before anything changes.
  // `length` is the text's entity length (0 for a text not made yet).
  static std::expected<void, VornError> check_diff(const RichtextRawDiff& diff, std::uint64_t length);
  // Inline: every lone edit an import applies is checked.
  static std::expected<void, VornError> check_edit(const RichtextSoleEdit& edit, std::uint64_t length) {
    if (edit.retain + edit.del > length) return std::unexpected(edit_past_end(edit, length));
    return {};
  }
  std::uint64_t entity_len() const {
    const auto* loaded = std::get_if<RichtextState>(&state_);
    return loaded ? loaded->len_entity() : std::get<RichtextStateLoader>(state_).entity_len();
  }
  // Takes the edit's chunk.
  void apply_edit(RichtextSoleEdit&& edit);
  TextEventDelta apply_diff_and_convert(const RichtextRawDiff& diff);
  // A local text op: the op's id and lamport and its list-op content.
  std::expected<ApplyLocalOpReturn, VornError> apply_local_op(ID id, Lamport lamport, const ListOp& content);
  TextEventDelta to_diff() {
    materialize();
    return std::get<RichtextState>(state_).to_diff();
  }

  VornValue get_value() const;
  bool is_state_empty() const { return len(PosType::Entity) == 0; }
  std::optional<ChildIndex> get_child_index(const ContainerID&) const { return std::nullopt; }
  // Lengths without building a loader's tree.
  std::uint64_t len(PosType unit) const;

  // The value bytes (the whole text), then the state bytes.
  void encode_snapshot(kestrane::base::Bytes& out) const;
  static std::expected<RichtextContainerState, VornError> decode_snapshot(
      ContainerIdx idx, const VornValue& value, kestrane::base::ByteView state,
      std::shared_ptr<const StyleConfigMap> config);

 private:
  static VornError edit_past_end(const RichtextSoleEdit& edit, std::uint64_t length);
  bool try_append_to_loader(const RichtextRawDiff& diff);
  bool should_rebuild(const RichtextRawDiff& diff) const;
  void rebuild(const RichtextRawDiff& diff);
  void apply_items(const RichtextRawDiff& diff);

  std::variant<RichtextStateLoader, RichtextState> state_;
  ContainerIdx idx_;
  std::shared_ptr<const StyleConfigMap> config_;
  std::uint64_t update_counter_ = 0;
};

}  // namespace vorn
