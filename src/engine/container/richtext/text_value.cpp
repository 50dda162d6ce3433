/*
 * Extracts a text's plain content by walking its elements in order; the joined value is built
 * through the same walk that serves other sinks.
 */
#include "engine/container/richtext/text_value.h"

#include <string>

namespace vorn {

bool write_text(std::span<const RichtextStateChunk> elements, const std::function<bool(std::string_view)>& sink) {
  for (const RichtextStateChunk& e : elements) {
    const auto* chunk = std::get_if<TextChunk>(&e);
    if (chunk && !sink(chunk->as_str())) return false;
  }
  return true;
}

VornValue join_text_value(std::span<const RichtextStateChunk> elements) {
  std::size_t len = 0;
  for (const RichtextStateChunk& e : elements)
    if (const auto* chunk = std::get_if<TextChunk>(&e)) len += chunk->text.size();
  std::string text;
  text.reserve(len);
  // This sink accepts every chunk, so the walk's result needs no check.
  write_text(elements, [&](std::string_view s) {
    text.append(s);
    return true;
  });
  return VornValue::from_string(std::move(text));
}

}  // namespace vorn
