/*
 * Maps content types and message priorities between enum values, names and JSON through tables
 * indexed by the enum value. Content type lookups never fail, falling back to File, whereas an
 * unknown priority name is an error; an out-of-range priority number becomes Medium.
 */
#include "core/content_type.h"
#include "core/message_priority.h"

namespace kestrane::core {
namespace {

constexpr std::string_view kContentTypeNames[kContentTypeCount] = {
    "text", "image", "video", "audio", "voice_note", "video_note", "file", "file_chunk", "poll"};

constexpr std::string_view kPriorityNames[] = {"low", "medium", "high", "critical"};
// Two spellings for each priority, capitalised first, in enum order. So 2 * i is the display name
// of priority i, and halving any index gives the priority back.
constexpr std::string_view kPrioritySpellings[] = {"Low", "low", "Medium", "medium", "High", "high", "Critical", "critical"};

}  // namespace

std::string_view content_type_name(ContentType t) {
  auto i = static_cast<std::uint8_t>(t);
  // The range check guards the table, since a cast can give the enum a value beyond the last name.
  return i < kContentTypeCount ? kContentTypeNames[i] : "file";
}

ContentType content_type_from_name(std::string_view name) {
  for (std::uint8_t i = 0; i < kContentTypeCount; ++i)
    if (kContentTypeNames[i] == name) return static_cast<ContentType>(i);
  return ContentType::File;
}

ContentType content_type_from_value(std::uint8_t v) {
  return v < kContentTypeCount ? static_cast<ContentType>(v) : ContentType::File;
}

std::string_view message_priority_name(MessagePriority p) {
  auto i = static_cast<std::uint8_t>(p);
  return i < 4 ? kPriorityNames[i] : "medium";
}

std::string_view message_priority_display_name(MessagePriority p) {
  auto i = static_cast<std::uint8_t>(p);
  return i < 4 ? kPrioritySpellings[2 * i] : "Medium";
}

base::json::Result<MessagePriority> parse_message_priority(std::string_view name) {
  // For "high" the match is at index 5, and 5 / 2 gives priority 2; "High" at index 4 gives the
  // same.
  for (std::size_t i = 0; i < std::size(kPrioritySpellings); ++i)
    if (kPrioritySpellings[i] == name) return static_cast<MessagePriority>(i / 2);
  return std::unexpected(base::json::Error::unknown_variant(name, kPrioritySpellings));
}

MessagePriority message_priority_from_value(std::uint8_t v) {
  return v < 4 ? static_cast<MessagePriority>(v) : MessagePriority::Medium;
}

}  // namespace kestrane::core

namespace kestrane::base::json {

Result<core::MessagePriority> Codec<core::MessagePriority>::read(Reader& r) {
  auto i = r.read_unit_variant(core::kPrioritySpellings);
  if (!i) return std::unexpected(i.error());
  // The index counts spellings, not priorities, hence the halving, as in parse_message_priority.
  return static_cast<core::MessagePriority>(*i / 2);
}

}  // namespace kestrane::base::json
