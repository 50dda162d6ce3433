/*
 * Reads and writes values and ids in the tagged serial form; a read stops at its first error and
 * passes it back. Reading recurses through read_value, read_list and read_map, which carry the
 * nesting depth with them. Writing measures the nesting first, without recursion, and only then
 * recurses in write_value. Both directions use the same depth limit, so nesting that
 * serialize_value accepts is not refused on the way back. Frontiers and version vectors are left
 * to their own encode and decode.
 */
#include "engine/encoding/value_codec.h"

#include <algorithm>
#include <memory>

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

namespace {

// An Unknown type leaves the switch and writes the code it carries, so a type read from a byte of
// 6 or more keeps that byte when written again.
std::uint8_t type_byte(ContainerType t) {
  switch (t.kind()) {
    case ContainerType::Kind::Text: return 0;
    case ContainerType::Kind::Map: return 1;
    case ContainerType::Kind::List: return 2;
    case ContainerType::Kind::MovableList: return 3;
    case ContainerType::Kind::Tree: return 4;
    case ContainerType::Kind::Counter: return 5;
    case ContainerType::Kind::Unknown: break;
  }
  return t.unknown_code();
}

// The order of kKinds must mirror the cases of type_byte: byte 3 gives MovableList, as MovableList
// writes 3. No byte is refused, since 6 and above become Unknown.
ContainerType type_of_byte(std::uint8_t b) {
  static constexpr ContainerType kKinds[] = {ContainerType::text(), ContainerType::map(), ContainerType::list(),
                                             ContainerType::movable_list(), ContainerType::tree(),
                                             ContainerType::counter()};
  if (b < 6) return kKinds[b];
  return ContainerType::unknown(b);
}

// Reservations from counts read from the input stay small: a forged count
// must not allocate what the input cannot fill.
constexpr std::size_t kMaxListReserve = 43690;
constexpr std::size_t kMaxMapReserve = 21845;

Serial<VornValue> read_value(SerialReader& r, std::size_t depth);

Serial<VornValue> read_list(SerialReader& r, std::size_t depth) {
  // The outermost container has depth 0, so 128 nested levels (depths 0 to 127) pass and the next
  // one is refused before its count is read.
  if (depth >= kMaxValueDepth) return std::unexpected(SerialError::custom(kValueTooDeep));
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  std::vector<VornValue> values;
  // A value takes at least its one tag byte, so a count above the bytes left cannot be met.
  // Nothing is reserved then, and the loop below fails when the input runs out. A count of 1000
  // with 10 bytes left reserves no space.
  if (*count <= r.remaining()) values.reserve(std::min<std::size_t>(*count, kMaxListReserve));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = read_value(r, depth + 1);
    if (!v) return std::unexpected(v.error());
    values.push_back(std::move(*v));
  }
  return VornValue::from_list(std::move(values));
}

Serial<VornValue> read_map(SerialReader& r, std::size_t depth) {
  if (depth >= kMaxValueDepth) return std::unexpected(SerialError::custom(kValueTooDeep));
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  auto map = std::make_shared<VornMapValue>();
  // An entry needs at least two bytes, one for the key's length and one for the value's tag, hence
  // the half: a count of 1000 with 10 bytes left reserves 5 entries.
  map->entries.reserve(std::min<std::size_t>({*count, kMaxMapReserve, r.remaining() / 2}));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = r.text();
    if (!key) return std::unexpected(key.error());
    auto v = read_value(r, depth + 1);
    if (!v) return std::unexpected(v.error());
    map->entries.insert_or_assign(std::string(*key), std::move(*v));
  }
  return VornValue::from_map(std::move(map));
}

// Scalars ignore the depth; only lists and maps check it. A number inside the 128th nested list
// therefore still reads, while a list in the same place fails.
Serial<VornValue> read_value(SerialReader& r, std::size_t depth) {
  auto tag = r.u32();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: return VornValue::null();
    case 1: {
      auto b = r.boolean();
      if (!b) return std::unexpected(b.error());
      return VornValue::from_bool(*b);
    }
    case 2: {
      auto d = r.f64();
      if (!d) return std::unexpected(d.error());
      return VornValue::from_double(*d);
    }
    case 3: {
      auto i = r.i64();
      if (!i) return std::unexpected(i.error());
      return VornValue::from_i64(*i);
    }
    case 4: {
      auto s = r.text();
      if (!s) return std::unexpected(s.error());
      return VornValue::from_str(*s);
    }
    case 5: return read_list(r, depth);
    case 6: return read_map(r, depth);
    case 7: {
      auto id = deserialize_container_id(r);
      if (!id) return std::unexpected(id.error());
      return VornValue::from_container(std::move(*id));
    }
    case 8: {
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      return VornValue::from_bytes(Bytes(b->begin(), b->end()));
    }
    default: return std::unexpected(SerialError::custom("unknown value tag"));
  }
}

}  // namespace

namespace {

void write_value(const VornValue& v, Bytes& out);

}  // namespace

bool value_within_depth(const VornValue& v) {
  // Lists and maps nested, counted without recursion.
  std::vector<std::pair<const VornValue*, std::size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [x, depth] = stack.back();
    stack.pop_back();
    if (x->kind() == VornValue::Kind::List) {
      // Here depth counts the containers around x, and the 1 added counts x itself, so an empty
      // list is a level too. 128 nested lists pass and a 129th fails, the same edge as in
      // read_list.
      if (depth + 1 > kMaxValueDepth) return false;
      for (const VornValue& c : x->as_list()) stack.push_back({&c, depth + 1});
    } else if (x->kind() == VornValue::Kind::Map) {
      if (depth + 1 > kMaxValueDepth) return false;
      for (const auto& [k, c] : x->as_map().entries) stack.push_back({&c, depth + 1});
    }
  }
  return true;
}

bool serialize_value(const VornValue& v, Bytes& out) {
  // This has to come before the first byte is written, so that a refusal leaves out untouched. It
  // also bounds the recursion of write_value, which checks no depth itself.
  if (!value_within_depth(v)) return false;
  write_value(v, out);
  return true;
}

namespace {

void write_value(const VornValue& v, Bytes& out) {
  SerialWriter w(out);
  // Tags by the value's kind (Null, Bool, Double, I64, Binary, String, List,
  // Map, Container).
  static constexpr std::uint8_t kTags[] = {0, 1, 2, 3, 8, 4, 5, 6, 7};
  // The table is indexed by the kind's enumerator number, so its order must follow that of Kind:
  // Binary, fifth there, gets tag 8. Tags are below 0x80 and so take one byte in LEB128 as well,
  // which lets read_value read them as a u32.
  w.u8(kTags[static_cast<std::size_t>(v.kind())]);
  switch (v.kind()) {
    case VornValue::Kind::Null: return;
    case VornValue::Kind::Bool: w.boolean(v.as_bool()); return;
    case VornValue::Kind::Double: w.f64(v.as_double()); return;
    case VornValue::Kind::I64: w.i64(v.as_i64()); return;
    case VornValue::Kind::String: w.text(v.as_string()); return;
    case VornValue::Kind::List:
      w.u64(v.as_list().size());
      for (const VornValue& x : v.as_list()) write_value(x, out);
      return;
    case VornValue::Kind::Map:
      w.u64(v.as_map().entries.size());
      // Going through sorted_entries keeps the bytes independent of the order in which the map
      // stores its entries.
      for (const auto* e : sorted_entries(v.as_map())) {
        w.text(e->first);
        write_value(e->second, out);
      }
      return;
    case VornValue::Kind::Container: serialize_container_id(v.as_container(), w); return;
    case VornValue::Kind::Binary: w.bytes(v.as_binary()); return;
  }
}

}  // namespace

Serial<VornValue> deserialize_value(SerialReader& r) { return read_value(r, 0); }
// This and decode_value_map expect no tag, for places where the kind is already known. The depth
// starts at 0, so the list or map itself counts as the first level.
Serial<VornValue> decode_value_list(SerialReader& r) { return read_list(r, 0); }
Serial<VornValue> decode_value_map(SerialReader& r) { return read_map(r, 0); }

void serialize_container_id(const ContainerID& id, SerialWriter& w) {
  if (id.is_root()) {
    w.u32(0);
    w.text(id.name().as_str());
  } else {
    w.u32(1);
    w.u64(id.peer());
    w.i32(id.counter());
  }
  // The type byte comes last in both variants, and deserialize_container_id reads it in that
  // place.
  w.u8(type_byte(id.container_type()));
}

Serial<ContainerID> deserialize_container_id(SerialReader& r) {
  auto variant = r.u32();
  if (!variant) return std::unexpected(variant.error());
  if (*variant == 0) {
    auto name = r.text();
    if (!name) return std::unexpected(name.error());
    auto t = r.u8();
    if (!t) return std::unexpected(t.error());
    return ContainerID::root_unchecked(InternalString(*name), type_of_byte(*t));
  }
  // An unknown variant has to be an error, because the layout of what follows it would not be
  // known. An unknown type byte is no error, as its size is fixed.
  if (*variant != 1) return std::unexpected(SerialError::custom("unknown container id variant"));
  auto peer = r.u64();
  if (!peer) return std::unexpected(peer.error());
  auto counter = r.i32();
  if (!counter) return std::unexpected(counter.error());
  auto t = r.u8();
  if (!t) return std::unexpected(t.error());
  return ContainerID::normal(*peer, *counter, type_of_byte(*t));
}

// The same peer and counter as in a normal container id, but with no variant before them and no
// type byte after.
void serialize_id(const ID& id, SerialWriter& w) {
  w.u64(id.peer);
  w.i32(id.counter);
}

Serial<ID> deserialize_id(SerialReader& r) {
  auto peer = r.u64();
  if (!peer) return std::unexpected(peer.error());
  auto counter = r.i32();
  if (!counter) return std::unexpected(counter.error());
  return ID{*peer, *counter};
}

Bytes encode_frontiers(const Frontiers& f) { return f.encode(); }

std::expected<Frontiers, VornError> decode_frontiers(ByteView bytes) { return Frontiers::decode(bytes); }

Bytes encode_version_vector(const VersionVector& vv) { return vv.encode(); }

std::expected<VersionVector, VornError> decode_version_vector(ByteView bytes) { return VersionVector::decode(bytes); }

}  // namespace vorn
