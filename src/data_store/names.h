#pragma once

// The rules for the texts that name spaces, documents, root containers and
// map keys. They run before any storage or engine work, so a refused text
// never becomes part of a record key.

#include <cstddef>
#include <expected>
#include <string_view>

#include "data_store/data_error.h"

namespace kestrane::data_store {

inline constexpr std::size_t MAX_NAME_LEN = 128;
inline constexpr std::size_t MAX_KEY_LEN = 256;

inline constexpr const char* kReasonEmpty = "must not be empty";
inline constexpr const char* kReasonTooLong = "longer than MAX_NAME_LEN";
inline constexpr const char* kReasonDocChars = "may only contain A-Z a-z 0-9 . _ -";
inline constexpr const char* kReasonSpaceChars = "may only contain A-Z a-z 0-9 . _ - :";
inline constexpr const char* kReasonKeyTooLong = "longer than MAX_KEY_LEN";
// "." and ".." name directories to a provider that maps key ids to paths.
inline constexpr const char* kReasonDotName = "must not be . or ..";

std::expected<void, DataError> validate_space_id(std::string_view id);
// Document names and root-container names.
std::expected<void, DataError> validate_doc_name(std::string_view name);
// The key of a map write.
std::expected<void, DataError> validate_map_key(std::string_view key);

}  // namespace kestrane::data_store
