#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/sealed_error.h"

namespace kestrane::core {

inline constexpr std::size_t kMaxGroupIdBytes = 4096;
inline constexpr std::string_view kGroupIdPrefix = "group:";      // MLS groups
inline constexpr std::string_view kSessionIdPrefix = "session:";  // one-to-one sessions

// Not empty, at most 4,096 bytes, and every ":"-separated segment (empty ones
// included) passing the identifier segment check as "Group ID segment".
// Refusals are SealedError::InvalidGroupId.
std::expected<void, SealedError> validate_group_id(std::string_view text);

class GroupId {
 public:
  static std::expected<GroupId, SealedError> create(std::string_view text);
  static std::expected<GroupId, SealedError> from_text(const std::string& text) { return create(text); }

  const std::string& as_str() const { return value_; }
  operator std::string_view() const { return value_; }  // NOLINT(google-explicit-constructor)

  friend auto operator<=>(const GroupId&, const GroupId&) = default;
  friend bool operator==(const GroupId&, const GroupId&) = default;

 private:
  explicit GroupId(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

}  // namespace kestrane::core

template <>
struct std::hash<kestrane::core::GroupId> {
  std::size_t operator()(const kestrane::core::GroupId& id) const noexcept {
    return std::hash<std::string>{}(id.as_str());
  }
};
