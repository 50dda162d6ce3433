/*
 * Measures, slices and splits one element of a text state, either a text chunk or a style anchor,
 * and converts offsets inside it. Such offsets count entities: one per Unicode scalar of text and
 * one for a whole anchor, which has zero length in the other units. One function turns an entity
 * offset into another unit and its counterpart turns it back, so a search can descend by any unit
 * and still end in entity units.
 */
#include "engine/container/richtext/richtext_elem.h"

#include "engine/common/fault.h"
#include "engine/utils/text_position.h"

namespace vorn {

std::int64_t PosCache::get(PosType unit) const {
  switch (unit) {
    case PosType::Bytes: return bytes;
    case PosType::Unicode:
    // Event positions read the scalar count, so no separate sum is kept for them.
    case PosType::Event: return unicode_len;
    case PosType::Utf16: return utf16_len;
    case PosType::Entity: return entity_len;
  }
  fault(kUnreachable);
}

void debug_fmt(DebugFmt& f, const PosCache& c) {
  f.record("PosCache")
      .field("unicode_len", c.unicode_len)
      .field("bytes", c.bytes)
      .field("utf16_len", c.utf16_len)
      .field("entity_len", c.entity_len)
      .finish();
}

std::uint64_t elem_len(const RichtextElem& e, PosType unit) {
  const TextChunk* t = as_text(e);
  if (!t) return unit == PosType::Entity ? 1 : 0;
  switch (unit) {
    case PosType::Bytes: return t->text.size();
    case PosType::Unicode:
    case PosType::Event:
    case PosType::Entity: return t->unicode_len;
    case PosType::Utf16: return t->utf16_len;
  }
  fault(kUnreachable);
}

RichtextElem elem_slice(const RichtextElem& e, std::uint64_t start, std::uint64_t end) {
  if (const TextChunk* t = as_text(e))
    return t->slice(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  if (start != 0 || end != 1) fault("a style anchor is sliced only whole");
  return e;
}

std::uint64_t elem_offset_to_unit(const RichtextElem& e, std::uint64_t offset, PosType unit) {
  if (offset == 0) return 0;
  const TextChunk* t = as_text(e);
  // Text units give an anchor no width, so any offset in it measures 0 there.
  if (!t) return unit == PosType::Entity ? offset : 0;
  if (offset > t->unicode_len) fault("assertion failed: offset <= self.unicode_len");
  switch (unit) {
    case PosType::Bytes:
      // Equal counts mean one byte per scalar, so no prefix is walked: offset 2 in "abc" is byte
      // 2, but in "éab" it is byte 3.
      if (t->text.size() == t->unicode_len) return offset;
      return text_prefix(t->as_str(), offset).bytes;
    case PosType::Unicode:
    case PosType::Event:
    case PosType::Entity: return offset;
    case PosType::Utf16:
      if (t->utf16_len == t->unicode_len) return offset;
      return text_prefix(t->as_str(), offset).utf16;
  }
  fault(kUnreachable);
}

ElemOffset elem_unit_to_offset(const RichtextElem& e, std::uint64_t offset, PosType unit) {
  const TextChunk* t = as_text(e);
  if (!t) {
    switch (unit) {
      case PosType::Unicode: return {true, offset};
      case PosType::Entity: return {offset <= 1, offset};
      default: return {offset == 0, offset};
    }
  }
  TextRun run{t->as_str(), t->unicode_len, t->utf16_len};
  switch (unit) {
    case PosType::Bytes: {
      auto r = utf8_to_unicode_index(run, offset);
      // A failed conversion still hands back the offset from the error, marked inexact, for
      // callers that only need a place.
      return r ? ElemOffset{true, *r} : ElemOffset{false, r.error()};
    }
    case PosType::Utf16: {
      auto r = utf16_to_unicode_index(run, offset);
      return r ? ElemOffset{true, *r} : ElemOffset{false, r.error()};
    }
    case PosType::Unicode: return {true, offset};
    // The chunk's end is inexact here but exact in entity units: with five scalars, offset 5 fails
    // this test and passes the next.
    case PosType::Event: return {offset < t->unicode_len, offset};
    case PosType::Entity: return {offset <= t->unicode_len, offset};
  }
  fault(kUnreachable);
}

RichtextElem RichtextTreeSpec::split(Elem& e, std::uint64_t offset) {
  auto* t = std::get_if<TextChunk>(&e);
  if (!t) fault("a style anchor cannot be split");
  return t->split(static_cast<std::uint32_t>(offset));
}

void debug_fmt(DebugFmt& f, const StyleAnchor& a) {
  f.record("Style").field("style", *a.style).field("anchor_type", a.anchor_type).finish();
}

void debug_fmt(DebugFmt& f, const RichtextElem& e) {
  if (const TextChunk* t = as_text(e)) {
    f.tuple("Text").field(*t).finish();
  } else {
    debug_fmt(f, std::get<StyleAnchor>(e));
  }
}

}  // namespace vorn
