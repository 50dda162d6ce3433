/*
 * Checks names before the data store uses them, returning an invalid_name error with the reason
 * for the first rule broken; spaces and documents share one check, while map keys are held only to
 * a length.
 */
#include "data_store/names.h"

#include <string>

namespace kestrane::data_store {
namespace {

// Bytes outside ASCII match no range, so accented letters are refused.
bool is_name_byte(char c, bool colon) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || (colon && c == ':');
}

// The length counts bytes, and `colon` picks both the allowed set and the reason given.
std::expected<void, DataError> validate_name(std::string_view name, bool colon) {
  if (name.empty()) return std::unexpected(DataError::invalid_name(std::string(name), kReasonEmpty));
  if (name.size() > MAX_NAME_LEN) return std::unexpected(DataError::invalid_name(std::string(name), kReasonTooLong));
  for (char c : name) {
    if (!is_name_byte(c, colon))
      return std::unexpected(DataError::invalid_name(std::string(name), colon ? kReasonSpaceChars : kReasonDocChars));
  }
  // Only these two whole names are refused; "..." or ".a" passes.
  if (name == "." || name == "..") return std::unexpected(DataError::invalid_name(std::string(name), kReasonDotName));
  return {};
}

}  // namespace

std::expected<void, DataError> validate_space_id(std::string_view id) { return validate_name(id, true); }

std::expected<void, DataError> validate_doc_name(std::string_view name) { return validate_name(name, false); }

// Any bytes will do, spaces and slashes included.
std::expected<void, DataError> validate_map_key(std::string_view key) {
  if (key.empty()) return std::unexpected(DataError::invalid_name(std::string(key), kReasonEmpty));
  if (key.size() > MAX_KEY_LEN) return std::unexpected(DataError::invalid_name(std::string(key), kReasonKeyTooLong));
  return {};
}

}  // namespace kestrane::data_store
