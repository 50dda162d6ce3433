#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/common/array_vec.h"
#include "engine/common/error.h"
#include "engine/container/richtext/richtext_elem.h"
#include "engine/container/richtext/style_range_map.h"
#include "engine/delta/text_delta.h"

namespace vorn {

using RichtextTree = BTree<RichtextTreeSpec>;

// A stretch of text a user deletion covers, anchors skipped.
struct TextEntityRange {
  ID id_start;
  std::uint64_t entity_start = 0;
  std::uint64_t entity_end = 0;
  std::uint64_t len = 0;
  friend bool operator==(const TextEntityRange&, const TextEntityRange&) = default;
};

// What a drain removed and whose styles it changed.
struct DrainInfo {
  bool styles_changed = false;
  std::uint64_t changed_entity_start = 0;
  std::uint64_t changed_entity_end = 0;
  std::uint64_t changed_event_start = 0;
  std::uint64_t changed_event_end = 0;
  std::uint64_t deleted_event_start = 0;
  std::uint64_t deleted_event_end = 0;
};

inline constexpr const char* kCannotMarkEmptyTree = "Cannot mark an empty tree";

// The current content of one text container: its text and style anchors in
// a B-tree cached in every unit, and the style ranges once anything was
// marked. Every position inside is an entity index; other units are
// converted at the border. Callers check bounds.
class RichtextState {
 public:
  RichtextState() = default;
  explicit RichtextState(RichtextTree tree) : tree_(std::move(tree)) {}
  RichtextState(RichtextState&&) noexcept = default;
  RichtextState& operator=(RichtextState&&) noexcept = default;

  const RichtextTree& tree() const { return tree_; }
  std::uint64_t len(PosType unit) const { return static_cast<std::uint64_t>(tree_.root_cache().get(unit)); }
  std::uint64_t len_entity() const { return static_cast<std::uint64_t>(tree_.root_cache().entity_len); }
  bool is_empty() const { return tree_.is_empty(); }
  std::size_t node_count() const { return tree_.nodes().len() + tree_.leaves().len(); }
  std::vector<RichtextElem> elems() const;
  std::string to_string() const;
  const StyleRangeMap* style_ranges() const { return style_ranges_.get(); }
  StyleRangeMap& get_or_create_style_ranges();
  bool has_styles() const { return style_ranges_ && style_ranges_->has_style(); }

  struct InsertPos {
    std::uint64_t entity_index = 0;
    std::optional<Cursor> cursor;
  };
  InsertPos get_entity_index_for_text_insert(std::uint64_t pos, PosType unit);
  Cursor insert_at_entity_index(std::uint64_t entity_index, BytesSlice text, IdFull id);
  // The event index of the insertion point and the styles over the element.
  std::pair<std::uint64_t, Styles> insert_elem_at_entity_index(std::uint64_t entity_index, RichtextElem elem);
  // The same for a caller that keeps neither: no walk for the event index.
  void insert_elem_at_entity_index_quietly(std::uint64_t entity_index, RichtextElem elem);
  // The same for a text chunk, which becomes the tree's new element in place.
  void insert_elem_at_entity_index_quietly(std::uint64_t entity_index, TextChunk&& text);
  std::vector<TextEntityRange> get_text_entity_ranges(std::uint64_t pos, std::uint64_t len, PosType unit) const;
  // The one range when a single text chunk holds all of [pos, pos + len);
  // none otherwise (get_text_entity_ranges then walks the chunks).
  std::optional<TextEntityRange> text_entity_range_in_one_chunk(std::uint64_t pos, std::uint64_t len,
                                                                PosType unit) const;
  // Without `event_range` the deleted range's event positions are left 0
  // (two tree walks the callers that discard them need not pay).
  DrainInfo drain_by_entity_index(std::uint64_t pos, std::uint64_t len, std::vector<RichtextElem>* sink = nullptr,
                                  bool event_range = true);
  std::uint64_t index_to_event_index(std::uint64_t pos, PosType unit) const;
  std::uint64_t unicode_to_unit_index(std::uint64_t unicode_pos, PosType unit) const;
  std::uint64_t entity_to_unit_index(std::uint64_t entity_pos, PosType unit) const;
  // Marks [start, end) of the entity positions before the anchors go in.
  std::expected<void, VornError> mark(std::uint64_t start, std::uint64_t end, StyleOpPtr style);
  // The whole content as an event delta: inserts carrying their styles.
  TextDelta to_diff() const;

 private:
  // The cursor of entity index e for an insertion: after entity e - 1.
  std::optional<Cursor> entity_insert_cursor(std::uint64_t e) const;
  std::optional<Cursor> cached_cursor(std::uint64_t pos, PosType unit);
  // What cached_cursor finds for an entity position: every entity offset
  // inside an element is exact, so no element is measured in a unit.
  // Inline: every insert at an entity position asks it.
  std::optional<Cursor> cached_entity_insert_cursor(std::uint64_t pos) {
    const std::optional<std::uint64_t>& start = cache_start_[static_cast<std::size_t>(PosType::Entity)];
    if (!cache_leaf_ || !start) return cached_cursor(pos, PosType::Entity);
    const RichtextElem* e = tree_.get_elem(*cache_leaf_);
    if (!e) {
      clear_cache();
      return std::nullopt;
    }
    if (pos <= *start || pos - *start > elem_entity_len(*e)) return std::nullopt;
    return Cursor{*cache_leaf_, pos - *start};
  }
  // The element holding entity position pos when it is the cached leaf.
  std::optional<Cursor> cached_entity_cursor(std::uint64_t pos) const;
  std::uint64_t cached_start(PosType unit);
  void set_cache(LeafIndex leaf, std::uint64_t entity_start);
  void clear_cache() { cache_leaf_.reset(); }
  std::uint64_t prefix(Cursor c, PosType unit) const;
  // Inserts the element (a RichtextElem or the text chunk it is to hold);
  // its event index into `event` and the styles over it into `styles` when
  // they are asked for.
  template <class E>
  void insert_elem(std::uint64_t entity_index, E&& elem, std::uint64_t* event, Styles* styles);
  // The entity position of a range end given in `unit`.
  std::uint64_t range_entity_of(std::uint64_t p, PosType unit) const;
  bool next_is_anchor(LeafIndex leaf) const;

  RichtextTree tree_;
  std::unique_ptr<StyleRangeMap> style_ranges_;
  std::optional<LeafIndex> cache_leaf_;
  std::array<std::optional<std::uint64_t>, 5> cache_start_{};
};

// Builds a text state from a complete element list: the decoder's and the
// rebuild's form, held until something needs the tree.
class RichtextStateLoader {
 public:
  struct StyleRange {
    StyleOpPtr style;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  void push(RichtextElem elem);
  RichtextState into_state() &&;

  const std::vector<RichtextElem>& elems() const { return elems_; }
  std::uint64_t entity_len() const { return entity_index_; }
  bool has_styles() const { return !style_ranges_.empty() || !open_starts_.empty(); }

 private:
  std::vector<RichtextElem> elems_;
  std::unordered_map<ID, std::uint64_t> open_starts_;
  std::vector<StyleRange> style_ranges_;
  std::uint64_t entity_index_ = 0;
};

}  // namespace vorn
