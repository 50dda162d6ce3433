#pragma once

#include <span>

#include "base/bytes.h"
#include "engine/container/richtext/richtext_elem.h"

namespace vorn {

// Writes a text state's snapshot from its elements in document order: the
// whole text as value bytes, then the peer table and the record of spans,
// style keys and style marks. Works from the element list, so an unloaded
// state is written without building its tree.
void encode_text_snapshot(std::span<const RichtextElem> elements, kestrane::base::Bytes& out);

}  // namespace vorn
