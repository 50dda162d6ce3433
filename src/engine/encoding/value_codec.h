#pragma once

#include <cstddef>
#include <expected>

#include "base/bytes.h"
#include "engine/columnar/serial.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/version/frontiers.h"

// The value serial form: the byte form of container values and of the value
// lists inside state snapshots. A tag (the variant's index) and its payload:
// Null; Bool as one byte; Double as 8 bytes little-endian; I64 zigzag; String
// and Binary with a length; List and Map with a count; Container as its id.
// Never mixed with the block value form of change blocks.

namespace vorn {

// Lists and maps nested deeper than this are refused when reading: input
// from other peers must not exhaust the stack.
inline constexpr std::size_t kMaxValueDepth = 128;
inline constexpr const char* kValueTooDeep = "value nested too deeply";

// Whether the value's lists and maps nest no deeper than the reader takes;
// inserters refuse deeper values.
bool value_within_depth(const VornValue& v);
// Writes nothing and answers false for a value nested too deeply.
bool serialize_value(const VornValue& v, kestrane::base::Bytes& out);
Serial<VornValue> deserialize_value(SerialReader& r);
// A count and that many values.
Serial<VornValue> decode_value_list(SerialReader& r);
// A count and that many (key text, value) entries; a repeated key keeps the
// later value.
Serial<VornValue> decode_value_map(SerialReader& r);

// Container ids in this form: 0 Root (name, type byte), 1 Normal (peer,
// zigzag counter, type byte); type bytes Text 0, Map 1, List 2, MovableList 3,
// Tree 4, Counter 5, Unknown(k) as k.
void serialize_container_id(const ContainerID& id, SerialWriter& w);
Serial<ContainerID> deserialize_container_id(SerialReader& r);
void serialize_id(const ID& id, SerialWriter& w);
Serial<ID> deserialize_id(SerialReader& r);

// A count and the ids sorted by (peer, counter).
kestrane::base::Bytes encode_frontiers(const Frontiers& f);
// Bytes after the last id are ignored; any fault is DecodeError
// "Decode Frontiers error".
std::expected<Frontiers, VornError> decode_frontiers(kestrane::base::ByteView bytes);

// A count and (peer, zigzag end counter) per entry, in the vector's order.
kestrane::base::Bytes encode_version_vector(const VersionVector& vv);
std::expected<VersionVector, VornError> decode_version_vector(kestrane::base::ByteView bytes);

}  // namespace vorn
