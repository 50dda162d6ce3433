#include "engine/delta/richtext_delta.h"

namespace vorn {

RichChunk RichtextDeltaTraits::split_value(Value& v, std::uint64_t k) {
  // A style anchor is one position and is never cut inside.
  auto* t = std::get_if<TextChunk>(&v);
  if (!t) fault("a style anchor cannot be split");
  return t->split(static_cast<std::uint32_t>(k));
}

}  // namespace vorn
