#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"

namespace vorn {

class VornError;

// The kind of a container. Byte codes: Map 0, List 1, Text 2, Tree 3,
// MovableList 4, Counter 5; a kind this version does not know keeps its own
// code and is carried through unchanged.
class ContainerType {
 public:
  // Declared in this order; handlers list their kinds the same way.
  enum class Kind : std::uint8_t { Text, Map, List, MovableList, Tree, Counter, Unknown };

  constexpr ContainerType() = default;
  constexpr ContainerType(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a type
  static constexpr ContainerType unknown(std::uint8_t code) {
    ContainerType t(Kind::Unknown);
    t.unknown_code_ = code;
    return t;
  }

  static constexpr ContainerType text() { return Kind::Text; }
  static constexpr ContainerType map() { return Kind::Map; }
  static constexpr ContainerType list() { return Kind::List; }
  static constexpr ContainerType movable_list() { return Kind::MovableList; }
  static constexpr ContainerType tree() { return Kind::Tree; }
  static constexpr ContainerType counter() { return Kind::Counter; }

  // Codes 0-5 are the known kinds; any other code (only 7 bits are read) is
  // Unknown(code).
  static constexpr ContainerType from_u8(std::uint8_t code) {
    switch (code & 0x7F) {
      case 0: return map();
      case 1: return list();
      case 2: return text();
      case 3: return tree();
      case 4: return movable_list();
      case 5: return counter();
      default: return unknown(code & 0x7F);
    }
  }
  constexpr std::uint8_t to_u8() const {
    switch (kind_) {
      case Kind::Map: return 0;
      case Kind::List: return 1;
      case Kind::Text: return 2;
      case Kind::Tree: return 3;
      case Kind::MovableList: return 4;
      case Kind::Counter: return 5;
      case Kind::Unknown: return unknown_code_;
    }
    return unknown_code_;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_unknown() const { return kind_ == Kind::Unknown; }
  constexpr std::uint8_t unknown_code() const { return unknown_code_; }

  friend constexpr bool operator==(const ContainerType&, const ContainerType&) = default;

 private:
  Kind kind_ = Kind::Map;
  std::uint8_t unknown_code_ = 0;
};

// "Text", "Map", ..., "Unknown(9)"; the debug form is the same text.
std::string to_string(ContainerType t);
void debug_fmt(DebugFmt& f, ContainerType t);

inline constexpr std::string_view kMergeablePrefix = "\xF0\x9F\xA4\x9D:";
inline constexpr const char* kInvalidRootNameFault =
    "Invalid root container name, it should not be empty or contain '/' or '\\0'";
inline constexpr const char* kDecodeContainerIdFailed = "Decode container id failed";

// Not empty, no "/" or NUL, and not beginning with the mergeable prefix.
bool is_valid_root_container_name(std::string_view name);

// A container: Root {name, kind}, named by the application, or Normal
// {peer, counter, kind}, created by the op {peer, counter}.
class ContainerID {
 public:
  // Checks the root-name rule; a name that breaks it is a caller's fault.
  static ContainerID root(std::string_view name, ContainerType type);
  // For names that are known to be well formed or that came from stored
  // bytes (mergeable child names, decoded ids).
  static ContainerID root_unchecked(InternalString name, ContainerType type);
  static ContainerID normal(PeerID peer, Counter counter, ContainerType type);
  static ContainerID normal(ID id, ContainerType type) { return normal(id.peer, id.counter, type); }
  // The id a container not yet attached to a document reports.
  static ContainerID placeholder(ContainerType type) { return normal(kPeerIdMax, 0, type); }

  bool is_root() const { return root_; }
  bool is_normal() const { return !root_; }
  const InternalString& name() const { return name_; }
  PeerID peer() const { return peer_; }
  Counter counter() const { return counter_; }
  ID id() const { return {peer_, counter_}; }
  ContainerType container_type() const { return type_; }

  // Normal: kind code, peer u64 LE, counter i32 LE (13 bytes). Root: 0x80 |
  // kind code, LEB128 name length, the name's UTF-8 bytes.
  kestrane::base::Bytes to_bytes() const;
  static std::expected<ContainerID, VornError> try_from_bytes(kestrane::base::ByteView bytes);
  // For bytes the engine wrote itself: a faulty slice is a fault.
  static ContainerID from_bytes(kestrane::base::ByteView bytes);

  friend bool operator==(const ContainerID& a, const ContainerID& b) {
    if (a.root_ != b.root_ || !(a.type_ == b.type_)) return false;
    if (a.root_) return a.name_ == b.name_;
    return a.peer_ == b.peer_ && a.counter_ == b.counter_;
  }

  std::size_t hash() const;

 private:
  ContainerID() = default;
  InternalString name_;
  PeerID peer_ = 0;
  Counter counter_ = 0;
  ContainerType type_;
  bool root_ = false;
};

// "cid:root-users:Map", "cid:7@12:List".
std::string to_string(const ContainerID& id);
// Root("users" Map), Normal(List 7@12).
void debug_fmt(DebugFmt& f, const ContainerID& id);

}  // namespace vorn

VORN_DISPLAY_FORMATTER(vorn::ContainerType);
VORN_DISPLAY_FORMATTER(vorn::ContainerID);

template <>
struct std::hash<vorn::ContainerID> {
  std::size_t operator()(const vorn::ContainerID& id) const { return id.hash(); }
};
