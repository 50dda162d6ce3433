/*
 * Builds container ids, turns them into bytes and back, and writes their display and debug text.
 * The top bit of the first byte tells the two byte layouts apart, so to_bytes and try_from_bytes
 * must change together. Names given to root are checked against the root-name rule, while decoded
 * names go through root_unchecked and are tested just for UTF-8.
 */
#include "engine/common/container_id.h"

#include <fmt/format.h>

#include "base/varint.h"
#include "base/utf8.h"
#include "engine/common/error.h"
#include "engine/common/fault.h"

namespace vorn {

std::string to_string(ContainerType t) {
  switch (t.kind()) {
    case ContainerType::Kind::Text: return "Text";
    case ContainerType::Kind::Map: return "Map";
    case ContainerType::Kind::List: return "List";
    case ContainerType::Kind::MovableList: return "MovableList";
    case ContainerType::Kind::Tree: return "Tree";
    case ContainerType::Kind::Counter: return "Counter";
    case ContainerType::Kind::Unknown: break;
  }
  return fmt::format("Unknown({})", t.unknown_code());
}

void debug_fmt(DebugFmt& f, ContainerType t) { f.write(to_string(t)); }

bool is_valid_root_container_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         !name.starts_with(kMergeablePrefix);
}

ContainerID ContainerID::root(std::string_view name, ContainerType type) {
  if (!is_valid_root_container_name(name)) fault(kInvalidRootNameFault);
  return root_unchecked(InternalString(name), type);
}

ContainerID ContainerID::root_unchecked(InternalString name, ContainerType type) {
  ContainerID id;
  id.root_ = true;
  id.name_ = std::move(name);
  id.type_ = type;
  return id;
}

ContainerID ContainerID::normal(PeerID peer, Counter counter, ContainerType type) {
  ContainerID id;
  id.peer_ = peer;
  id.counter_ = counter;
  id.type_ = type;
  return id;
}

kestrane::base::Bytes ContainerID::to_bytes() const {
  kestrane::base::Bytes out;
  // Exact for a normal id: 1 kind byte, 8 peer bytes and 4 counter bytes. A root id with a long
  // name grows past it.
  out.reserve(13);
  if (!root_) {
    out.push_back(type_.to_u8());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(peer_ >> (8 * i)));
    auto c = static_cast<std::uint32_t>(counter_);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
    return out;
  }
  // Root "users" of kind Map gives 80 05 followed by the five name bytes.
  out.push_back(static_cast<std::uint8_t>(0x80 | type_.to_u8()));
  std::string_view name = name_.as_str();
  kestrane::base::write_uvarint(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::expected<ContainerID, VornError> ContainerID::try_from_bytes(kestrane::base::ByteView bytes) {
  auto failed = [] { return std::unexpected(VornError::DecodeError{kDecodeContainerIdFailed}); };
  if (bytes.empty()) return failed();
  // from_u8 reads 7 bits, so the root flag in the top bit does not disturb the kind.
  ContainerType type = ContainerType::from_u8(bytes[0]);
  if (!(bytes[0] & 0x80)) {
    // The exact size is needed before the loops below read up to index 12.
    if (bytes.size() != 13) return failed();
    PeerID peer = 0;
    for (int i = 8; i >= 1; --i) peer = peer << 8 | bytes[i];
    std::uint32_t c = 0;
    for (int i = 12; i >= 9; --i) c = c << 8 | bytes[i];
    return normal(peer, static_cast<Counter>(c), type);
  }
  std::size_t pos = 1;
  auto len = kestrane::base::read_uvarint(bytes, pos);
  if (!len) return failed();
  auto rest = bytes.subspan(pos);
  // Rejects both a name that is cut off and bytes left over after it.
  if (*len != rest.size()) return failed();
  std::string_view name = kestrane::base::as_chars(rest);
  if (!kestrane::base::is_valid_utf8(name)) return failed();
  return root_unchecked(InternalString(name), type);
}

ContainerID ContainerID::from_bytes(kestrane::base::ByteView bytes) {
  auto id = try_from_bytes(bytes);
  // The dereference below needs a value, so this fault must not return.
  if (!id) fault(fmt::format("called `Result::unwrap()` on an `Err` value: {}", debug_string(id.error())));
  return std::move(*id);
}

std::size_t ContainerID::hash() const {
  // Hashes just the fields operator== compares for this form, so equal ids get equal hashes.
  std::size_t h = root_ ? std::hash<std::string_view>{}(name_.as_str()) : hash_mix(peer_ ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(counter_)) << 32));
  // Code, kind and root flag occupy separate bits before mixing: a normal List gives 0x201, a root
  // Map 0x10100.
  return h ^ hash_mix(static_cast<std::uint64_t>(type_.kind()) << 8 | type_.to_u8() | (root_ ? 0x10000u : 0));
}

std::string to_string(const ContainerID& id) {
  if (id.is_root()) return fmt::format("cid:root-{}:{}", id.name().as_str(), id.container_type());
  return fmt::format("cid:{}:{}", id.id(), id.container_type());
}

void debug_fmt(DebugFmt& f, const ContainerID& id) {
  if (id.is_root()) {
    f.write(fmt::format("Root(\"{}\" {})", id.name().as_str(), id.container_type()));
  } else {
    f.write(fmt::format("Normal({} {})", id.container_type(), id.id()));
  }
}

}  // namespace vorn
