#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/container_id.h"
#include "engine/common/value.h"

// Mergeable child containers: a child of a map whose id derives from where it
// hangs (the parent map and the key) rather than from the op that made it, so
// every replica names the same child the same way. Its id is a Root id named
// "🤝:" + path; the map entry holds an 8-byte marker value that says so.
//
// Path: a parent segment ("@" base-36 peer ":" base-36 counter for a Normal
// parent map, "$" escaped name for a plain root map) followed by one or more
// ">" + escaped key. A child of a mergeable map extends its parent's path.

namespace vorn {

struct MergeableName {
  ContainerID parent;  // always of kind Map
  std::string key;     // the last key
  ContainerType kind;  // the child's kind
};

// The parent must be a map (a caller's fault otherwise).
ContainerID mergeable_child_id(const ContainerID& parent, std::string_view key, ContainerType kind);
bool is_mergeable_name(const ContainerID& id);
std::optional<MergeableName> parse_mergeable_name(const ContainerID& id);

// The marker for a child of `kind` under (parent, key): 00 "VM" 01, the kind
// code, three check bytes. Unknown kinds cannot be marked (a fault).
VornValue mergeable_marker(const ContainerID& parent, std::string_view key, ContainerType kind);
// The kind the value marks under that parent and key, if it is such a marker.
std::optional<ContainerType> mergeable_marker_type(const ContainerID& parent, std::string_view key,
                                                   const VornValue& value);
// The child container value for a marker of that parent and key; any other
// value comes back unchanged.
VornValue resolve_mergeable_marker(const ContainerID& parent, std::string_view key, VornValue value);

// Supporting operations.
std::string escape_mergeable_segment(std::string_view segment);
std::optional<std::string> unescape_mergeable_segment(std::string_view segment);
bool is_valid_mergeable_path(std::string_view path);
std::optional<std::size_t> last_mergeable_separator(std::string_view path);
void write_base36(std::string& out, std::uint64_t value);
std::optional<std::int32_t> parse_base36_counter(std::string_view text);
// Bits 23-16, 15-8 and 7-0 of the CRC-32 over the label, the parent's byte
// form, the key and the kind code, each length-prefixed as unsigned LEB128.
std::array<std::uint8_t, 3> mergeable_check_bytes(const ContainerID& parent, std::string_view key,
                                                  ContainerType kind);

}  // namespace vorn
