#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "core/core_error.h"

namespace kestrane::core {

inline constexpr std::size_t kMaxIdentifierBytes = 256;

// Why an identifier text was refused; carries the caller's label ("User ID").
class IdentifierError {
 public:
  enum class Kind : std::uint8_t { Empty, DotSegment, ControlCharacter, Separator, TooLong };

  IdentifierError(Kind kind, std::string_view label, std::size_t length = 0)
      : kind_(kind), label_(label), length_(length) {}

  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  std::size_t length() const { return length_; }  // TooLong: the text's byte length
  std::size_t max() const { return kMaxIdentifierBytes; }

  std::string display() const;
  bool operator==(const IdentifierError&) const = default;

 private:
  Kind kind_;
  std::string label_;
  std::size_t length_;
};

// The identifier rules: at most 256 bytes, not empty, not "." or "..", no
// byte below 0x20 or 0x7F, none of "/", "\", ":". Checked on bytes; the text
// is never trimmed or case-folded.
std::expected<void, IdentifierError> validate_identifier(std::string_view text, std::string_view label);

// The same rules without the length limit (group-id segments).
std::expected<void, IdentifierError> check_identifier_segment(std::string_view text, std::string_view label);

// A text that has passed the identifier rules under the label of `Tag`.
template <class Tag>
class ValidatedId {
 public:
  // Takes the text over (`UserId::new` / `AppId::new`).
  static std::expected<ValidatedId, CoreError> create(std::string text) {
    if (auto ok = validate_identifier(text, Tag::kLabel); !ok) return std::unexpected(Tag::error(ok.error().display()));
    return ValidatedId(std::move(text));
  }
  // Copies a borrowed text.
  static std::expected<ValidatedId, CoreError> parse(std::string_view text) { return create(std::string(text)); }

  const std::string& as_str() const { return value_; }
  operator std::string_view() const { return value_; }  // NOLINT(google-explicit-constructor)

  friend auto operator<=>(const ValidatedId&, const ValidatedId&) = default;
  friend bool operator==(const ValidatedId&, const ValidatedId&) = default;

  // JSON: a string, validated; a refusal reads as the CoreError text.
  static base::json::Result<ValidatedId> deserialize(base::json::Reader& r) {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    auto id = create(std::move(*text));
    if (!id) return std::unexpected(base::json::Error::custom(id.error().display()));
    return std::move(*id);
  }
  void serialize(base::json::Writer& w) const { w.string(value_); }

 private:
  explicit ValidatedId(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

struct UserIdTag {
  static constexpr std::string_view kLabel = "User ID";
  static CoreError error(std::string text) { return CoreError::invalid_user_id(std::move(text)); }
};
struct AppIdTag {
  static constexpr std::string_view kLabel = "App ID";
  static CoreError error(std::string text) { return CoreError::invalid_app_id(std::move(text)); }
};

using UserId = ValidatedId<UserIdTag>;
using AppId = ValidatedId<AppIdTag>;

}  // namespace kestrane::core

template <class Tag>
struct std::hash<kestrane::core::ValidatedId<Tag>> {
  std::size_t operator()(const kestrane::core::ValidatedId<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.as_str());
  }
};
