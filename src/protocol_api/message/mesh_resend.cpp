/*
 * Reads and writes the hand-off number in a message's metadata and builds the seen key from it, so
 * a malformed number gives the same key as none.
 */
#include "protocol_api/message/mesh_resend.h"

#include <limits>

namespace kestrane::protocol {
namespace {

const std::string kMeshResendMetadataKey(kMeshResendKey);

}  // namespace

std::optional<std::uint32_t> mesh_resend_of(const core::Message& message) {
  auto it = message.metadata.find(kMeshResendMetadataKey);
  if (it == message.metadata.end()) return std::nullopt;
  const std::string& text = it->second;
  // At most ten digits, no sign or leading zero: one number has one key.
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  // Ten digits reach at most 9999999999, so 64 bits cannot wrap; 4294967296 passes the loop and
  // fails the range check after it.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

core::Message with_mesh_resend(const core::Message& message, std::uint32_t resend) {
  core::Message copy = message;
  // Zero erases the entry, including one copied from the source message, because the parser would
  // refuse a stored "0".
  if (resend == 0)
    copy.metadata.erase(kMeshResendMetadataKey);
  else
    copy.metadata.insert_or_assign(kMeshResendMetadataKey, std::to_string(resend));
  return copy;
}

std::string mesh_seen_key(const core::Message& message) {
  std::string key = core::display_message_id(message.id);
  if (const std::optional<std::uint32_t> resend = mesh_resend_of(message)) {
    key += '#';
    key += std::to_string(*resend);
  }
  return key;
}

}  // namespace kestrane::protocol
