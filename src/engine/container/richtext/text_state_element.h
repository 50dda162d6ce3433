#pragma once

#include <memory>
#include <variant>

#include "engine/container/richtext/style_op.h"
#include "engine/utils/text_chunk.h"

namespace vorn {

// One style boundary inside the text: the shared style and which end.
struct StyleAnchor {
  std::shared_ptr<const StyleOp> style;
  AnchorType anchor_type = AnchorType::Start;
};

// One element of a text state in document order: a run of text or a style
// anchor. Each style has a Start anchor before the text it covers and an End
// anchor after it.
using TextStateElement = std::variant<TextChunk, StyleAnchor>;

}  // namespace vorn
