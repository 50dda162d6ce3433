/*
 * Cuts, joins and prints the spans of the rope and the content chunks inside them. Cutting a span
 * works on two levels: the ids and left origin are advanced to the first kept element, and the
 * content is narrowed separately. Joining reverses this and relies on the caller having tested
 * can_merge first, since only the kinds of content are checked here. A range that does not fit its
 * chunk ends in a fault.
 */
#include "engine/container/richtext/tracker/fugue_span.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/common/fault.h"

namespace vorn {

RichtextChunk::Value RichtextChunk::value() const {
  switch (start) {
    case kUnknown:
      return Unknown{end};
    case kStyleStart:
      return StyleAnchor{end, AnchorType::Start};
    case kStyleEnd:
      return StyleAnchor{end, AnchorType::End};
    case kMoveAnchor:
      return MoveAnchor{};
    default:
      return Text{start, end};
  }
}

RichtextChunk RichtextChunk::slice(std::uint32_t s, std::uint32_t e) const {
  std::uint32_t n = e < s ? 0 : e - s;
  // Unknown content has no positions, only a count in `end`, so where the range starts is lost and
  // just its length is kept.
  if (start == kUnknown) {
    if (n > end) fault("assertion failed: range.len() <= self.len()");
    return unknown(n);
  }
  if (start >= kMoveAnchor) {
    if (n != 1) fault(fmt::format("assertion `left == right` failed\n  left: {}\n right: 1", n));
    return *this;
  }
  if (n > end - start || e > end - start)
    fault(fmt::format("range: {}..{}, self: {}", s, e, debug_string(*this)));
  return {start + s, start + e};
}

void RichtextChunk::merge_left(const RichtextChunk& left) {
  if (is_text() && left.is_text()) {
    start = left.start;
  } else if (is_unknown() && left.is_unknown()) {
    // Here `end` is a count, not a position: 3 unknown elements joined to 4 give 7.
    end += left.end;
  } else {
    fault(kUnreachable);
  }
}

namespace {

// The span's elements from s on, content still whole.
FugueSpan span_ids_from(const FugueSpan& span, std::uint32_t s) {
  FugueSpan out = span;
  out.id.counter = static_cast<Counter>(span.id.counter + static_cast<std::int64_t>(s));
  out.id.lamport = span.id.lamport + s;
  if (span.real_id && s > 0) out.real_id = span.real_id.inc(s);
  // Inside a run each element's left origin is the one before it, which is what can_merge looks
  // for when the halves meet again. At s = 0 the span keeps its own origin, and s - 1 would wrap.
  if (s > 0) out.origin_left = OptCompactId::of(span.id_at(s - 1));
  return out;
}

}  // namespace

FugueSpan FugueSpan::slice(std::uint32_t s, std::uint32_t e) const {
  FugueSpan out = span_ids_from(*this, s);
  out.content = content.slice(s, e);
  return out;
}

FugueSpan FugueSpan::split(std::uint32_t k) {
  if (content.is_text() && k > 0 && k < content.end - content.start) {
    // A cut strictly inside text, what the rope's cuts meet: both halves
    // lie in range, so neither needs slice's checks.
    FugueSpan right = span_ids_from(*this, k);
    // With content 10..15 and k = 2, the right half gets 12..15 and this span keeps 10..12.
    right.content.start = content.start + k;
    content.end = right.content.start;
    return right;
  }
  // Taken before the content shrinks, because slice and len() read it. An anchor has length 1 and
  // cannot give an empty half, so it faults here or on the next line.
  FugueSpan right = slice(k, len());
  content = content.slice(0, k);
  return right;
}

// Status, diff status and right origin stay as they are: can_merge requires them to be equal on
// both sides.
void FugueSpan::merge_left(const FugueSpan& left) {
  id = left.id;
  real_id = left.real_id;
  origin_left = left.origin_left;
  content.merge_left(left.content);
}

namespace {
struct ChunkValueText {
  const RichtextChunk* c;
};
void debug_fmt(DebugFmt& g, const ChunkValueText& t) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RichtextChunk::Text>) {
          g.write(fmt::format("Text({}..{})", x.start, x.end));
        } else if constexpr (std::is_same_v<T, RichtextChunk::StyleAnchor>) {
          g.record("StyleAnchor").field("id", x.id).field("anchor_type", x.anchor_type).finish();
        } else if constexpr (std::is_same_v<T, RichtextChunk::Unknown>) {
          g.tuple("Unknown").field(x.len).finish();
        } else {
          g.write("MoveAnchor");
        }
      },
      t.c->value());
}
}  // namespace

void debug_fmt(DebugFmt& f, const RichtextChunk& c) { f.record("RichtextChunk").field("value", ChunkValueText{&c}).finish(); }

void debug_fmt(DebugFmt& f, const Status& s) {
  f.record("Status").field("future", s.future).field("delete_times", s.delete_times).finish();
}

void debug_fmt(DebugFmt& f, const OptCompactId& s) {
  if (!s) {
    f.write("None");
  } else {
    f.tuple("Some").field(s.to_id()).finish();
  }
}

void debug_fmt(DebugFmt& f, const FugueSpan& s) {
  f.record("FugueSpan")
      .field("id", s.id)
      .field("real_id", s.real_id)
      .field("status", s.status)
      .field("diff_status", s.diff_status)
      .field("origin_left", s.origin_left)
      .field("origin_right", s.origin_right)
      .field("content", s.content)
      .finish();
}

}  // namespace vorn
