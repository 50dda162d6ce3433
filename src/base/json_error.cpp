/*
 * Builds the fixed message texts for JSON that parses but does not fit the record. Each factory
 * formats its parts into one string and files it under Category::Data. unknown_variant gets its
 * list of choices from one_of, which can also be called alone.
 */
#include "base/json_error.h"

#include <fmt/format.h>

namespace kestrane::base::json {

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error(Category::Data, fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error(Category::Data, fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error Error::invalid_length(std::size_t len, std::string_view expected) {
  return Error(Category::Data, fmt::format("invalid length {}, expected {}", len, expected));
}

Error Error::missing_field(std::string_view name) {
  return Error(Category::Data, fmt::format("missing field `{}`", name));
}

Error Error::duplicate_field(std::string_view name) {
  return Error(Category::Data, fmt::format("duplicate field `{}`", name));
}

Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  // An empty list is handled here because one_of would return just "one of " for it.
  if (expected.empty())
    return Error(Category::Data, fmt::format("unknown variant `{}`, there are no variants", name));
  return Error(Category::Data, fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // Reached with three or more names when called from unknown_variant: a, b, c gives "one of `a`,
  // `b`, `c`", with the separator before every name but the first.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace kestrane::base::json
