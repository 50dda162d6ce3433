#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

enum class ContentType : std::uint8_t {
  Text = 0,
  Image = 1,
  Video = 2,
  Audio = 3,
  VoiceNote = 4,
  VideoNote = 5,
  File = 6,  // also what every unknown name reads as
  FileChunk = 7,
  Poll = 8,
};

inline constexpr std::uint8_t kContentTypeCount = 9;

// "text", "image", ..., "file_chunk", "poll".
std::string_view content_type_name(ContentType t);
// Exact, case-sensitive; any other text (the empty one included) gives File.
ContentType content_type_from_name(std::string_view name);
// Values 0 to 8; any other gives File.
ContentType content_type_from_value(std::uint8_t v);

}  // namespace kestrane::core

namespace kestrane::base::json {
// A JSON string mapped through content_type_from_name; never an unknown name error.
template <>
struct Codec<core::ContentType> {
  static Result<core::ContentType> read(Reader& r) {
    auto name = r.read_string("a content type string");
    if (!name) return std::unexpected(name.error());
    return core::content_type_from_name(*name);
  }
  static void write(Writer& w, core::ContentType t) { w.string(core::content_type_name(t)); }
};
}  // namespace kestrane::base::json
