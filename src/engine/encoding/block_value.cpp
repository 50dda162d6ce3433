/*
 * Turns values and tree positions into the bytes of a change block and back. A value is written by
 * a recursive walk that numbers map keys through the KeyRegister passed in; decode_block_value
 * looks those numbers up in the key table it is given, so both sides need the same key order. The
 * caller's BlockValueReader carries the read position from one value to the next. Positions take
 * two steps each way: from_positions then encode, decode_rows then decode.
 */
#include "engine/encoding/block_value.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "base/varint.h"
#include "engine/columnar/columnar.h"
#include "engine/encoding/value_codec.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

// The number is the size of keys_ before the push, so index_ and keys_ agree: the first new key
// gets 0, the next 1. A known key returns its old number.
std::size_t KeyRegister::register_key(const InternalString& key) {
  auto [it, inserted] = index_.emplace(key, keys_.size());
  if (inserted) keys_.push_back(key);
  return it->second;
}

// Emits seven bits at a time, lowest first, until the rest fits a signed 7-bit number, so that bit
// 6 of the last byte is the sign. 63 is 3F, 64 needs C0 00, and -65 becomes BF 7F.
void write_sleb128(Bytes& out, std::int64_t v) {
  for (;;) {
    std::uint8_t low = static_cast<std::uint8_t>(v & 0x7F);
    if (v >= -64 && v <= 63) {
      out.push_back(low);
      return;
    }
    out.push_back(low | 0x80);
    v >>= 7;
  }
}

namespace {

VornError corrupt() { return VornError::DecodeDataCorruptionError{}; }

std::uint8_t kind_byte(ContainerType t) { return t.to_u8(); }

std::expected<std::int64_t, VornError> read_sleb128(BlockValueReader& r) {
  std::int64_t v = 0;
  unsigned shift = 0;
  for (std::size_t i = 0;; ++i) {
    if (r.remaining() == 0) return std::unexpected(corrupt());
    std::uint8_t b = r.data[r.pos++];
    if (i == 9) {
      // The tenth byte carries only the sign: 0x00 or 0x7F, and it ends.
      if (b != 0x00 && b != 0x7F) return std::unexpected(corrupt());
      v |= static_cast<std::int64_t>(static_cast<std::uint64_t>(b & 0x7F) << 63);
      return v;
    }
    v |= static_cast<std::int64_t>(static_cast<std::uint64_t>(b & 0x7F) << shift);
    shift += 7;
    if (!(b & 0x80)) {
      // Extends the sign held in bit 6 of the last byte: 7F alone reads as 127, and setting the
      // bits from 7 up makes it -1.
      if (shift < 64 && (b & 0x40)) v |= static_cast<std::int64_t>(~0ULL << shift);
      return v;
    }
  }
}

std::size_t encode_into(const VornValue& v, Bytes& out, KeyRegister& keys) {
  std::size_t start = out.size();
  switch (v.kind()) {
    case VornValue::Kind::Null: out.push_back(0); break;
    case VornValue::Kind::Bool: out.push_back(v.as_bool() ? 1 : 2); break;
    case VornValue::Kind::I64:
      out.push_back(3);
      write_sleb128(out, v.as_i64());
      break;
    case VornValue::Kind::Double: {
      out.push_back(4);
      std::uint64_t bits;
      double d = v.as_double();
      // Works on the bit pattern, so negative zero keeps its sign; 1.0 comes out as 3F F0 and six
      // zero bytes.
      std::memcpy(&bits, &d, 8);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      break;
    }
    case VornValue::Kind::String:
      out.push_back(5);
      kestrane::base::write_uvarint(out, v.as_string().size());
      out.insert(out.end(), v.as_string().begin(), v.as_string().end());
      break;
    case VornValue::Kind::Binary:
      out.push_back(6);
      kestrane::base::write_uvarint(out, v.as_binary().size());
      out.insert(out.end(), v.as_binary().begin(), v.as_binary().end());
      break;
    case VornValue::Kind::List:
      out.push_back(7);
      kestrane::base::write_uvarint(out, v.as_list().size());
      for (const VornValue& x : v.as_list()) encode_into(x, out, keys);
      break;
    case VornValue::Kind::Map:
      out.push_back(8);
      kestrane::base::write_uvarint(out, v.as_map().entries.size());
      for (const auto* e : sorted_entries(v.as_map())) {
        // A key is registered before its value is encoded, so an outer key is numbered ahead of
        // new keys nested under it. With an empty register, {a: {b: null}} becomes 08 01 00 08 01
        // 01 00.
        kestrane::base::write_uvarint(out, keys.register_key(InternalString(e->first)));
        encode_into(e->second, out, keys);
      }
      break;
    case VornValue::Kind::Container:
      out.push_back(9);
      out.push_back(kind_byte(v.as_container().container_type()));
      break;
  }
  return out.size() - start;
}

// A partly read list or map of the nested reader.
struct Frame {
  bool is_map = false;
  // Elements still to come. A frame is opened with at least one, and complete pops it when this
  // reaches zero.
  std::uint64_t left = 0;
  // The key read ahead of its value; it waits here while a nested collection is read in the frames
  // above.
  std::string pending_key;
  std::vector<VornValue> items;
  std::shared_ptr<VornMapValue> map;
  Counter counter = 0;  // for a top-level list: the counter of its next element
};

}  // namespace

std::size_t encode_block_value(const VornValue& v, Bytes& out, KeyRegister& keys) { return encode_into(v, out, keys); }

std::expected<std::int64_t, VornError> read_block_sleb128(BlockValueReader& r) { return read_sleb128(r); }

std::expected<std::uint64_t, VornError> read_block_leb128(BlockValueReader& r) {
  // Reads from a copy of the position, so a failed read leaves r where it was.
  std::size_t pos = r.pos;
  auto v = kestrane::base::read_uvarint(r.data, pos, 64);
  if (!v) return std::unexpected(corrupt());
  r.pos = pos;
  return *v;
}

// Each turn of the loop reads one tag, which either yields a finished value or opens a frame.
// Finished values go to complete, which may close several frames at once: in [1, [2]] the 2 fills
// the inner list, which fills the outer one and ends the read. Bytes after the value stay unread,
// with r.pos at them.
std::expected<VornValue, VornError> decode_block_value(BlockValueReader& r, const std::vector<InternalString>& keys,
                                                       PeerID peer, Counter counter) {
  std::vector<Frame> stack;
  // Hands a finished value to the collection it belongs to, closing every
  // collection it fills; the outermost value once the stack is empty.
  auto complete = [&](VornValue value) -> std::optional<VornValue> {
    for (;;) {
      if (stack.empty()) return value;
      Frame& top = stack.back();
      if (top.is_map) {
        // A key that comes twice keeps the later value, while both count against left.
        top.map->entries.insert_or_assign(std::move(top.pending_key), std::move(value));
      } else {
        top.items.push_back(std::move(value));
        // Advances just for direct elements of the outermost list. With counter 10, the containers
        // in [c, [d, e]] get 10 for c and 11 for both d and e.
        if (stack.size() == 1 && top.counter != INT32_MAX) ++top.counter;
      }
      if (--top.left > 0) return std::nullopt;
      // top refers into the stack, so its contents have to be moved out before the pop.
      value = top.is_map ? VornValue::from_map(std::move(top.map)) : VornValue::from_list(std::move(top.items));
      stack.pop_back();
    }
  };
  for (;;) {
    // Inside a top-level list, element j and all it holds take the op's
    // counter + j; everything else the op's counter.
    Counter here = !stack.empty() && !stack.front().is_map ? stack.front().counter : counter;
    if (!stack.empty() && stack.back().is_map) {
      auto k = read_block_leb128(r);
      if (!k || *k >= keys.size()) return std::unexpected(corrupt());
      stack.back().pending_key = std::string(keys[*k].as_str());
    }
    if (r.remaining() == 0) return std::unexpected(corrupt());
    std::uint8_t tag = r.data[r.pos++];
    std::optional<VornValue> done;
    switch (tag) {
      case 0: done = VornValue::null(); break;
      case 1: done = VornValue::from_bool(true); break;
      case 2: done = VornValue::from_bool(false); break;
      case 3: {
        auto i = read_sleb128(r);
        if (!i) return std::unexpected(i.error());
        done = VornValue::from_i64(*i);
        break;
      }
      case 4: {
        if (r.remaining() < 8) return std::unexpected(corrupt());
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | r.data[r.pos++];
        double d;
        std::memcpy(&d, &bits, 8);
        done = VornValue::from_double(d);
        break;
      }
      case 5:
      case 6: {
        auto len = read_block_leb128(r);
        if (!len || *len > r.remaining()) return std::unexpected(corrupt());
        ByteView body = r.data.subspan(r.pos, static_cast<std::size_t>(*len));
        r.pos += static_cast<std::size_t>(*len);
        if (tag == 5) {
          if (!kestrane::base::is_valid_utf8(kestrane::base::as_chars(body))) return std::unexpected(corrupt());
          done = VornValue::from_str(kestrane::base::as_chars(body));
        } else {
          done = VornValue::from_bytes(Bytes(body.begin(), body.end()));
        }
        break;
      }
      case 7:
      case 8: {
        auto n = read_block_leb128(r);
        if (!n || *n > kMaxBlockCollection) return std::unexpected(corrupt());
        // Deeper values could not be walked, compared or even released
        // without exhausting the stack.
        if (stack.size() >= kMaxValueDepth) return std::unexpected(corrupt());
        // An empty collection must not get a frame: the first decrement of left would wrap around
        // from zero. The depth limit above applies to it as well.
        if (*n == 0) {
          done = tag == 8 ? VornValue::from_map(std::make_shared<const VornMapValue>()) : VornValue::from_list({});
          break;
        }
        Frame f;
        f.is_map = tag == 8;
        f.left = *n;
        f.counter = here;
        // Never reserve more than the remaining input could fill.
        if (f.is_map) {
          f.map = std::make_shared<VornMapValue>();
          // An entry takes at least two bytes, a key index and a tag.
          f.map->entries.reserve(std::min<std::size_t>(*n, r.remaining() / 2));
        } else {
          f.items.reserve(std::min<std::size_t>(*n, r.remaining()));
        }
        stack.push_back(std::move(f));
        break;
      }
      case 9: {
        if (r.remaining() == 0) return std::unexpected(corrupt());
        std::uint8_t k = r.data[r.pos++];
        // Codes above 5 are not refused but kept as an unknown type with their number.
        ContainerType kind = k <= 5 ? ContainerType::from_u8(k) : ContainerType::unknown(k);
        done = VornValue::from_container(ContainerID::normal(peer, here, kind));
        break;
      }
      default: return std::unexpected(corrupt());
    }
    if (!done) continue;  // a collection was opened
    if (auto whole = complete(std::move(*done))) return std::move(*whole);
  }
}

// Compares each position with the one before it, not with the first. AB CD, AB CE, AB CE 01 give
// {0, AB CD}, {1, CE}, {2, 01}; a repeated position gives its full length and an empty rest.
std::vector<PositionArenaRow> PositionArena::from_positions(const std::vector<Bytes>& positions) {
  std::vector<PositionArenaRow> rows;
  rows.reserve(positions.size());
  const Bytes* prev = nullptr;
  for (const Bytes& p : positions) {
    std::size_t common = 0;
    if (prev) {
      std::size_t limit = std::min(prev->size(), p.size());
      while (common < limit && (*prev)[common] == p[common]) ++common;
    }
    rows.push_back({common, Bytes(p.begin() + static_cast<std::ptrdiff_t>(common), p.end())});
    prev = &p;
  }
  return rows;
}

Bytes PositionArena::encode(const std::vector<PositionArenaRow>& rows) {
  AnyRleEncoder<std::uint64_t> prefixes;
  std::vector<Bytes> rests;
  rests.reserve(rows.size());
  for (const auto& row : rows) {
    prefixes.push(row.common_prefix_len);
    rests.push_back(row.rest);
  }
  // The column order is part of the format: decode_rows takes the prefixes from column 0 and the
  // rests from column 1.
  Bytes columns[2] = {prefixes.finish(), plain_column_bytes(rests)};
  Bytes out;
  SerialWriter w(out);
  w.u64(1);  // a record of one field: the table
  write_columnar_table(w, columns);
  return out;
}

// Restores the rows without checking prefix lengths against positions, which is left to decode.
// Prefixes are drawn one by one, so a fault in that column can surface mid-loop, and the rows read
// so far are dropped.
std::expected<std::vector<PositionArenaRow>, ColumnarError> PositionArena::decode_rows(ByteView bytes) {
  SerialReader r(bytes);
  auto record = RecordReader::open(r);
  if (!record) return std::unexpected(serialize_error(record.error()));
  if (record->fields_left() == 0) return std::unexpected(serialize_error(SerialError::custom(kMissingField)));
  auto cols = read_columnar_table(r, 2);
  if (!cols) return std::unexpected(serialize_error(cols.error()));
  RleDecoder<std::uint64_t> prefixes((*cols)[0]);
  auto rests = read_plain_column_bytes((*cols)[1]);
  if (!rests) return std::unexpected(serialize_error(rests.error()));
  std::vector<PositionArenaRow> rows;
  rows.reserve(rests->size());
  for (ByteView rest : *rests) {
    auto p = prefixes.next();
    if (!p) return std::unexpected(std::move(p.error()));
    if (!*p) break;  // the table ends at its shortest column
    rows.push_back({**p, Bytes(rest.begin(), rest.end())});
  }
  return rows;
}

// Rebuilds front to back, since each row takes its prefix from the position just rebuilt: {0, AB
// CD}, {1, CE} give AB CD and AB CE. One bad row fails the whole call.
std::expected<std::vector<Bytes>, VornError> PositionArena::decode(const std::vector<PositionArenaRow>& rows) {
  std::vector<Bytes> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (i == 0 && row.common_prefix_len != 0)
      return std::unexpected(VornError::DecodeError{"Decode position arena failed: first common prefix is nonzero"});
    if (i > 0 && row.common_prefix_len > out.back().size())
      return std::unexpected(VornError::DecodeError{"Decode position arena failed: common prefix out of range"});
    if (row.common_prefix_len >= UINT64_MAX - row.rest.size())
      return std::unexpected(VornError::DecodeError{"Decode position arena failed: position length overflow"});
    Bytes pos;
    pos.reserve(static_cast<std::size_t>(row.common_prefix_len) + row.rest.size());
    // The first row has no predecessor; for later ones the range check above keeps the end
    // iterator inside it.
    if (i > 0) pos.assign(out.back().begin(), out.back().begin() + static_cast<std::ptrdiff_t>(row.common_prefix_len));
    pos.insert(pos.end(), row.rest.begin(), row.rest.end());
    out.push_back(std::move(pos));
  }
  return out;
}

}  // namespace vorn
