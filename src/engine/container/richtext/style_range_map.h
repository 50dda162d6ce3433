#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/container/richtext/style_op.h"

namespace vorn {

using StyleOpPtr = std::shared_ptr<const StyleOp>;

// Style ops order by lamport, then peer.
bool style_op_less(const StyleOp& a, const StyleOp& b);

// The ops of one key that cover a position, in style-op order, no duplicate.
using StyleValue = std::vector<StyleOpPtr>;

// The attribute that wins for one key: taken from the greatest op.
struct StyleAttribute {
  VornValue value;
  PeerID peer = 0;
  Lamport lamport = 0;
  friend bool operator==(const StyleAttribute&, const StyleAttribute&) = default;
};
using StyleAttributes = std::unordered_map<InternalString, StyleAttribute>;

// Every style key that covers a stretch, with the ops of that key.
struct Styles {
  std::unordered_map<InternalString, StyleValue> keys;

  bool empty() const { return keys.empty(); }
  bool holds(const StyleOp& op, const StyleOpPtr& ptr) const;
  void add(const StyleOpPtr& op);
  // False when the op was not there.
  bool remove(const StyleOpPtr& op);
  StyleAttributes to_attributes() const;
  // Per key, the ops both sides hold; keys left empty are dropped.
  static Styles intersect(const Styles& a, const Styles& b);
  friend bool operator==(const Styles& a, const Styles& b) { return a.keys == b.keys; }
};

// The one shared empty style set.
const Styles& empty_styles();

// A stretch whose style set changed in an annotation: its attributes after
// the change and its range, counted on from the collector's start.
struct StyleChange {
  StyleAttributes attributes;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
struct StyleCollector {
  std::uint64_t pos = 0;
  std::vector<StyleChange> changes;
};

// A stretch of the map inside a queried range.
struct StyleStretch {
  const Styles* styles = nullptr;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// For every stretch of a text's entity positions, the style ops that apply
// there. Starts as one unstyled stretch longer than any text, so it never
// tracks the text's length. Marks are few against the characters typed, so
// the stretches live in one array, searched from the front.
class StyleRangeMap {
 public:
  static constexpr std::uint64_t kInitialLen = (std::uint64_t{1} << 62) - 1;

  StyleRangeMap();

  bool has_style() const { return has_style_; }
  // Grows the map by n at p; the styles of the stretch that took it.
  Styles insert(std::uint64_t p, std::uint64_t n);
  void remove(std::uint64_t a, std::uint64_t b);
  void annotate(std::uint64_t a, std::uint64_t b, const StyleOpPtr& op, StyleCollector* collector = nullptr);
  std::vector<StyleStretch> iter_range(std::uint64_t a, std::uint64_t b) const;
  // From the stretch holding p backwards, drops `op` from every stretch
  // that holds it; the start of the earliest stretch reached (p when none
  // held it).
  std::uint64_t remove_style_backwards(std::uint64_t p, const StyleOpPtr& op);
  // The styles at entity position p.
  const Styles& styles_at(std::uint64_t p) const;
  std::uint64_t total_len() const;

 private:
  struct Elem {
    Styles styles;
    std::uint64_t len = 0;
  };
  // The index of the stretch holding p, and that stretch's start.
  std::pair<std::size_t, std::uint64_t> find(std::uint64_t p) const;
  // Cuts so that a stretch starts at p; its index (size() at the end).
  std::size_t split_at(std::uint64_t p);
  void drop_empty();

  std::vector<Elem> elems_;
  bool has_style_ = false;
};

// Per style key, its expand code (the document's text style configuration).
using StyleConfigMap = std::unordered_map<InternalString, std::uint8_t>;
StyleConfigMap default_style_config();

}  // namespace vorn
