#include "engine/delta/richtext_delta.h"

namespace vorn {

RichChunk RichtextDeltaTraits::split_value(Value& v, std::uint64_t k) {
  // A style anchor is one position and is never cut inside.
  auto* t = std::get_if<TextChunk>(&v);
  if (!t) fault("a style anchor cannot be split");
  return t->split(static_cast<std::uint32_t>(k));
}

void debug_fmt(DebugFmt& f, const RichChunk& c) {
  if (const auto* t = std::get_if<TextChunk>(&c)) {
    f.tuple("Text").field(*t).finish();
  } else {
    const auto& s = std::get<StyleItem>(c);
    f.record("Style").field("style", *s.style).field("anchor_type", s.anchor_type).finish();
  }
}

}  // namespace vorn
