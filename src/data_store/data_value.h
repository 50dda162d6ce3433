#pragma once

// The one value type the data store exchanges with the host, with its exact
// JSON text in both directions and the checks of attachment references.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "data_store/data_error.h"

namespace kestrane::data_store {

inline constexpr std::uint64_t MAX_ATTACHMENT_SIZE = 9223372036854775807ULL;
inline constexpr std::size_t MAX_ATTACHMENT_NAME_LEN = 256;
inline constexpr std::size_t MAX_ATTACHMENT_MIME_LEN = 255;

struct DataAttachment {
  std::string hash;
  std::uint64_t size = 0;
  std::optional<std::string> name;
  std::optional<std::string> mime;
  bool operator==(const DataAttachment&) const = default;
};

struct DataNull {
  bool operator==(const DataNull&) const = default;
};

class DataValue {
 public:
  using Payload = std::variant<DataNull, bool, std::int64_t, double, std::string, base::Bytes, DataAttachment>;
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text, Bytes, Attachment };

  DataValue() = default;
  static DataValue null() { return DataValue(); }
  static DataValue boolean(bool v) { return DataValue(Payload(std::in_place_index<1>, v)); }
  static DataValue integer(std::int64_t v) { return DataValue(Payload(std::in_place_index<2>, v)); }
  static DataValue real(double v) { return DataValue(Payload(std::in_place_index<3>, v)); }
  static DataValue text(std::string v) { return DataValue(Payload(std::in_place_index<4>, std::move(v))); }
  static DataValue bytes(base::Bytes v) { return DataValue(Payload(std::in_place_index<5>, std::move(v))); }
  static DataValue attachment(DataAttachment a) { return DataValue(Payload(std::in_place_index<6>, std::move(a))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Payload& payload() const { return v_; }
  Payload& payload() { return v_; }

  // The host's value_json; the error is the whole text after "Invalid argument: ".
  static std::expected<DataValue, std::string> from_value_json(std::string_view json);
  std::string to_json() const;

  // Bitwise for floats, so that -0.0 and NaN round trips can be checked.
  bool same_as(const DataValue& other) const;

 private:
  explicit DataValue(Payload p) : v_(std::move(p)) {}
  Payload v_;
};

std::expected<void, DataError> validate_attachment(std::string_view hash, std::uint64_t size,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& mime);
std::expected<void, DataError> validate_attachment_hash(std::string_view hash);

// The JSON texts shared with the whole-document view.
void append_json_string(std::string& out, std::string_view s);
void append_json_double(std::string& out, double v);

}  // namespace kestrane::data_store
