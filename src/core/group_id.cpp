/*
 * Checks a group ID by its total length and then segment by segment between colons, rewording each
 * identifier refusal as a SealedError.
 */
#include "core/group_id.h"

#include <fmt/format.h>

#include "core/identifier.h"

namespace kestrane::core {

std::expected<void, SealedError> validate_group_id(std::string_view text) {
  if (text.empty()) return std::unexpected(SealedError::invalid_group_id("Group ID cannot be empty"));
  if (text.size() > kMaxGroupIdBytes)
    return std::unexpected(SealedError::invalid_group_id(
        fmt::format("Group ID length {} exceeds maximum {}", text.size(), kMaxGroupIdBytes)));
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(':', start);
    std::string_view segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto ok = check_identifier_segment(segment, "Group ID segment"); !ok)
      return std::unexpected(SealedError::invalid_group_id(ok.error().display()));
    // The exit comes after the check, so the last segment is tested too. In "group:" the colon is
    // at 5, start becomes 6, and the empty segment left there is refused.
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::expected<GroupId, SealedError> GroupId::create(std::string_view text) {
  if (auto ok = validate_group_id(text); !ok) return std::unexpected(ok.error());
  return GroupId(std::string(text));
}

}  // namespace kestrane::core
