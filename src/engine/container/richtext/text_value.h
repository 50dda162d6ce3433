#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "engine/common/value.h"
#include "engine/delta/richtext_delta.h"

// The plain text value of a text container, from its elements in order:
// text chunks and the style markers that open and close style ranges.

namespace vorn {

// One element of a text state: a text chunk or a style marker.
using RichtextStateChunk = RichChunk;

// Writes the text of every chunk in order, style markers skipped; stops and
// returns false as soon as the sink does.
bool write_text(std::span<const RichtextStateChunk> elements, const std::function<bool(std::string_view)>& sink);

// The container's value: one string value of all its text. The bytes are
// counted first so the string is allocated once.
VornValue join_text_value(std::span<const RichtextStateChunk> elements);

}  // namespace vorn
