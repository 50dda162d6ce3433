#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "engine/common/debug.h"
#include "engine/common/fault.h"
#include "engine/common/id.h"
#include "engine/container/richtext/style_op.h"

namespace vorn {

// What a tracker span stands for, in two words: a range of a content arena
// the caller owns, or one of the reserved codes in `start` (a move anchor, a
// style anchor with its style id in `end`, or `end` elements of unknown
// content).
struct RichtextChunk {
  static constexpr std::uint32_t kMoveAnchor = UINT32_MAX - 3;
  static constexpr std::uint32_t kStyleEnd = UINT32_MAX - 2;
  static constexpr std::uint32_t kStyleStart = UINT32_MAX - 1;
  static constexpr std::uint32_t kUnknown = UINT32_MAX;

  std::uint32_t start = 0;
  std::uint32_t end = 0;

  // Inline: every walked and fed text op makes one.
  static RichtextChunk text(std::uint32_t start, std::uint32_t end) {
    VORN_ASSERT(start < kMoveAnchor);
    return {start, end};
  }
  static RichtextChunk unknown(std::uint32_t len) { return {kUnknown, len}; }
  static RichtextChunk style_anchor(std::uint32_t id, AnchorType t) {
    return {kStyleStart - static_cast<std::uint32_t>(t), id};
  }
  static RichtextChunk move_anchor() { return {kMoveAnchor, kMoveAnchor}; }

  bool is_text() const { return start < kMoveAnchor; }
  bool is_unknown() const { return start == kUnknown; }
  // Inline: the rope asks for span lengths at every step of a walk.
  std::uint32_t len() const {
    if (start == kUnknown) return end;
    if (start >= kMoveAnchor) return 1;
    return end - start;
  }

  struct Text {
    std::uint32_t start, end;
  };
  struct StyleAnchor {
    std::uint32_t id;
    AnchorType anchor_type;
  };
  struct Unknown {
    std::uint32_t len;
  };
  struct MoveAnchor {};
  using Value = std::variant<Text, StyleAnchor, Unknown, MoveAnchor>;
  Value value() const;

  // s..e relative to the chunk; a range outside it is a caller's fault.
  RichtextChunk slice(std::uint32_t s, std::uint32_t e) const;
  static bool can_merge(const RichtextChunk& left, const RichtextChunk& right) {
    if (left.is_text() && right.is_text()) return left.end == right.start;
    return left.is_unknown() && right.is_unknown();
  }
  // Inline, as can_merge: a peer typing on grows its span by one at a time.
  void merge_right(const RichtextChunk& right) {  // this is left
    if (is_text() && right.is_text()) {
      end = right.end;
    } else if (is_unknown() && right.is_unknown()) {
      end += right.end;
    } else {
      fault(kUnreachable);
    }
  }
  void merge_left(const RichtextChunk& left);    // this is right

  friend bool operator==(const RichtextChunk&, const RichtextChunk&) = default;
};

// Activation of a span's elements in one version.
struct Status {
  bool future = false;
  std::int16_t delete_times = 0;

  bool is_active() const { return !future && delete_times == 0; }
  // Saturates: thousands of concurrent deletes of one element must not wrap
  // round to "alive".
  void add_delete_times(std::int32_t diff) {
    std::int32_t v = std::clamp<std::int32_t>(std::int32_t{delete_times} + diff, INT16_MIN, INT16_MAX);
    delete_times = static_cast<std::int16_t>(v);
  }

  friend bool operator==(const Status&, const Status&) = default;
};

// A CompactId that may be absent (the word no counter can produce).
struct OptCompactId {
  // The CompactId in 4-byte words: a span holds three, and a peer aligned
  // to 8 bytes would pad each to 16, in every span copied and moved.
  struct Words {
    std::uint32_t word = 0;
    [[gnu::packed]] PeerID peer = 0;

    static Words of(CompactId c) { return {c.word, c.peer}; }
    CompactId compact() const { return {peer, word}; }
    friend bool operator==(const Words&, const Words&) = default;
  };
  Words id{};

  static OptCompactId none() { return {}; }
  // Counter i32::MAX is a caller's fault.
  static OptCompactId of(ID id) {
    auto c = id.try_to_compact();
    if (!c) fault(kUnwrapNone);
    return {Words::of(*c)};
  }
  bool has_value() const { return id.word != 0; }
  explicit operator bool() const { return has_value(); }
  ID to_id() const { return id.compact().to_id(); }
  // Advanced by n elements; see CompactId::inc.
  OptCompactId inc(std::uint32_t n) const { return {Words::of(id.compact().inc(n))}; }
  friend bool operator==(const OptCompactId&, const OptCompactId&) = default;
};

// A run of consecutive elements inserted by one op, in the tracker's rope.
struct FugueSpan {
  static constexpr PeerID kUnknownPeer = kPeerIdMax;

  IdFull id;
  OptCompactId real_id;
  Status status;
  std::optional<Status> diff_status;
  OptCompactId origin_left;
  OptCompactId origin_right;
  RichtextChunk content;

  std::uint32_t len() const { return content.len(); }
  bool is_activated() const { return status.is_active(); }
  bool diff_activated() const { return diff_status ? diff_status->is_active() : status.is_active(); }
  // id advanced by k elements
  ID id_at(std::uint32_t k) const { return {id.peer, static_cast<Counter>(id.counter + static_cast<std::int64_t>(k))}; }

  FugueSpan slice(std::uint32_t s, std::uint32_t e) const;
  // Keeps 0..k, returns k..len.
  FugueSpan split(std::uint32_t k);
  // Inline: the rope asks at every insert and cut whether neighbours join.
  static bool can_merge(const FugueSpan& l, const FugueSpan& r) {
    const std::uint32_t n = l.len();
    if (!continues(l, n, r)) return false;
    if (!r.origin_left) return false;
    if (!(r.origin_left.to_id() == l.id_at(n - 1))) return false;
    return l.origin_right == r.origin_right;
  }
  // can_merge apart from the origins, for a left span of n elements: what
  // the rope's grown end checks, which knows the origins already.
  static bool continues(const FugueSpan& l, std::uint32_t n, const FugueSpan& r) {
    if (l.id.peer != r.id.peer) return false;
    if (!(l.status == r.status) || !(l.diff_status == r.diff_status)) return false;
    if (static_cast<std::int64_t>(l.id.counter) + n != r.id.counter) return false;
    if (l.id.lamport + n != r.id.lamport) return false;
    if (!RichtextChunk::can_merge(l.content, r.content)) return false;
    if (l.real_id.has_value() != r.real_id.has_value()) return false;
    if (l.real_id && !(l.real_id.inc(n) == r.real_id)) return false;
    return true;
  }
  void merge_right(const FugueSpan& right) { content.merge_right(right.content); }
  void merge_left(const FugueSpan& left);
};

// Copied and moved at every rope change: no padding crept in.
static_assert(sizeof(FugueSpan) == 72);

void debug_fmt(DebugFmt& f, const RichtextChunk& c);
void debug_fmt(DebugFmt& f, const Status& s);
void debug_fmt(DebugFmt& f, const OptCompactId& s);
void debug_fmt(DebugFmt& f, const FugueSpan& s);

}  // namespace vorn
