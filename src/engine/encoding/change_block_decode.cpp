// g++ 12 reports moves of nested variants here as reading unset members.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "base/varint.h"
#include "engine/columnar/columnar.h"
#include "engine/columnar/rle.h"
#include "engine/common/fault.h"
#include "engine/encoding/block_value.h"
#include "engine/encoding/change_block_codec.h"
#include "engine/encoding/column_values.h"
#include "engine/encoding/in_place_bytes.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

namespace {

VornError corrupt_block() { return VornError::DecodeDataCorruptionError{}; }

// Value kind codes of the ops table.
enum Kind : std::uint8_t {
  kNull = 0, kTrue, kFalse, kInt, kFloat, kString, kBytes, kContainerRef, kMapDelete, kListDelete, kIntDelta,
  kValue, kStyleStart, kTreeMoveRef, kListMove, kListSet, kTreeMove,
};

struct OpValue {
  std::uint8_t kind = 0;
  std::int64_t i = 0;
  double f = 0;
  ByteView bytes;  // String, Bytes, Future
  VornValue value;
  std::uint8_t info = 0;
  std::uint64_t a = 0, b = 0, c = 0;  // indexes and numbers of the structured kinds
  InternalString key;
  bool has_parent = false;
  std::uint64_t parent_peer = 0;
  std::uint64_t parent_counter = 0;
  ByteView raw;  // the whole payload as stored
};

std::expected<OpValue, VornError> read_op_value(std::uint8_t kind, BlockValueReader& r,
                                                const std::vector<InternalString>& keys, PeerID peer,
                                                Counter counter) {
  OpValue v;
  v.kind = kind;
  std::size_t start = r.pos;
  auto uleb = [&](std::uint64_t& out) -> bool {
    auto x = read_block_leb128(r);
    if (!x) return false;
    out = *x;
    return true;
  };
  auto value = [&]() -> bool {
    auto x = decode_block_value(r, keys, peer, counter);
    if (!x) return false;
    v.value = std::move(*x);
    return true;
  };
  auto take = [&](std::uint64_t n) -> bool {
    if (n > r.remaining()) return false;
    v.bytes = r.data.subspan(r.pos, n);
    r.pos += n;
    return true;
  };
  bool ok = true;
  switch (kind) {
    case kNull: case kTrue: case kFalse: case kMapDelete: case kListDelete: break;
    case kInt:
    case kIntDelta: {
      auto x = read_block_sleb128(r);
      ok = x.has_value();
      if (ok) v.i = kind == kIntDelta ? static_cast<std::int32_t>(*x) : *x;
      break;
    }
    case kFloat: {
      if (r.remaining() < 8) return std::unexpected(corrupt_block());
      std::uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits = bits << 8 | r.data[r.pos + k];
      r.pos += 8;
      std::memcpy(&v.f, &bits, 8);
      break;
    }
    case kString:
    case kBytes: {
      std::uint64_t n = 0;
      ok = uleb(n) && take(n);
      if (ok && kind == kString) ok = kestrane::base::is_valid_utf8(kestrane::base::as_chars(v.bytes));
      break;
    }
    case kContainerRef: ok = uleb(v.a); break;
    case kValue: ok = value(); break;
    case kStyleStart: {
      if (r.remaining() < 1) return std::unexpected(corrupt_block());
      v.info = r.data[r.pos++];
      std::uint64_t key = 0;
      ok = uleb(v.a) && uleb(key) && key < keys.size();
      if (ok) v.key = keys[key];
      ok = ok && value();
      break;
    }
    case kTreeMoveRef: {
      ok = uleb(v.a);
      if (ok && r.remaining() < 1) return std::unexpected(corrupt_block());
      if (ok) {
        bool null_parent = r.data[r.pos++] != 0;
        ok = uleb(v.b);
        if (ok && !null_parent) {
          v.has_parent = true;
          ok = uleb(v.parent_peer);
        }
      }
      break;
    }
    case kListMove: ok = uleb(v.a) && uleb(v.b) && uleb(v.c); break;
    case kListSet: ok = uleb(v.a) && uleb(v.b) && value(); break;
    case kTreeMove: {
      ok = uleb(v.a) && uleb(v.b) && uleb(v.c);
      if (ok && r.remaining() < 1) return std::unexpected(corrupt_block());
      if (ok) {
        bool null_parent = r.data[r.pos++] != 0;
        if (!null_parent) {
          v.has_parent = true;
          ok = uleb(v.parent_peer) && uleb(v.parent_counter);
        }
      }
      break;
    }
    default: {
      std::uint64_t n = 0;
      ok = uleb(n) && take(n);
      break;
    }
  }
  if (!ok) return std::unexpected(corrupt_block());
  v.raw = r.data.subspan(start, r.pos - start);
  return v;
}

struct DeleteStart {
  std::uint64_t peer_index = 0;
  Counter counter = 0;
  std::int64_t len = 0;
};

struct BuildContext {
  const ChangeBlockHeader& header;
  const std::vector<InternalString>& keys;
  const std::vector<Bytes>& positions;
  const std::vector<DeleteStart>& deletes;
  std::size_t next_delete = 0;
  EngineArena& arena;
};

std::size_t atom_len_of(const OpContent& c) { return c.atom_len(); }

std::expected<OpContent, VornError> build_op_content(const ContainerID& cid, OpValue& v, BuildContext& ctx,
                                                     std::int32_t prop, Counter counter) {
  const auto& peers = ctx.header.peers;
  auto take_delete = [&]() -> std::expected<OpContent, VornError> {
    if (ctx.next_delete >= ctx.deletes.size()) return std::unexpected(corrupt_block());
    const DeleteStart& d = ctx.deletes[ctx.next_delete++];
    if (d.peer_index >= peers.size()) return std::unexpected(corrupt_block());
    if (d.len == std::numeric_limits<std::int64_t>::min()) return std::unexpected(corrupt_block());
    return OpContent(ListOp(DeleteSpanWithId{ID{peers[d.peer_index], d.counter}, DeleteSpan{prop, d.len}}));
  };
  ContainerType type = cid.container_type();
  switch (type.kind()) {
    case ContainerType::Kind::Text:
      if (v.kind == kString) {
        if (prop < 0) return std::unexpected(corrupt_block());
        auto s = ctx.arena.alloc_str(kestrane::base::as_chars(v.bytes));
        return OpContent(ListOp(ListInsertText{s.slice, s.unicode_start, s.unicode_end - s.unicode_start,
                                               static_cast<std::uint32_t>(prop)}));
      }
      if (v.kind == kListDelete) return take_delete();
      if (v.kind == kStyleStart) {
        if (prop < 0) return std::unexpected(corrupt_block());
        std::uint64_t end = static_cast<std::uint64_t>(prop) + v.a;
        if (end > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(corrupt_block());
        ListStyleStart style;
        style.start = static_cast<std::uint32_t>(prop);
        style.end = static_cast<std::uint32_t>(end);
        style.key = v.key;
        style.value = v.value;
        style.info = TextStyleInfo{v.info};
        return OpContent(ListOp(std::move(style)));
      }
      if (v.kind == kNull) return OpContent(ListOp(ListStyleEnd{}));
      return std::unexpected(corrupt_block());
    case ContainerType::Kind::Map: {
      if (prop < 0 || static_cast<std::size_t>(prop) >= ctx.keys.size()) return std::unexpected(corrupt_block());
      const InternalString& key = ctx.keys[static_cast<std::size_t>(prop)];
      if (v.kind == kValue) return OpContent(MapSet{key, v.value});
      if (v.kind == kMapDelete) return OpContent(MapSet{key, std::nullopt});
      return std::unexpected(corrupt_block());
    }
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
      if (v.kind == kValue) {
        if (v.value.kind() != VornValue::Kind::List || prop < 0) return std::unexpected(corrupt_block());
        SliceRange range = ctx.arena.alloc_values(v.value.as_list());
        return OpContent(ListOp(ListInsert{range, static_cast<std::size_t>(prop)}));
      }
      if (v.kind == kListDelete) return take_delete();
      if (type.kind() == ContainerType::Kind::MovableList) {
        if (v.kind == kListMove) {
          if (v.b >= peers.size() || prop < 0) return std::unexpected(corrupt_block());
          return OpContent(ListOp(ListMove{static_cast<std::uint32_t>(v.a),
                                           IdLp{peers[v.b], static_cast<Lamport>(v.c)},
                                           static_cast<std::uint32_t>(prop)}));
        }
        if (v.kind == kListSet) {
          if (v.a >= peers.size()) return std::unexpected(corrupt_block());
          return OpContent(ListOp(ListSet{IdLp{peers[v.a], static_cast<Lamport>(v.b)}, v.value}));
        }
      }
      return std::unexpected(corrupt_block());
    case ContainerType::Kind::Tree: {
      if (v.kind != kTreeMove || v.a >= peers.size()) return std::unexpected(corrupt_block());
      auto op = std::make_shared<TreeOp>();
      op->target = TreeID{peers[v.a], static_cast<Counter>(v.b)};
      if (v.has_parent) {
        if (v.parent_peer >= peers.size()) return std::unexpected(corrupt_block());
        TreeID parent{peers[v.parent_peer], static_cast<Counter>(v.parent_counter)};
        if (parent == TreeOp::kDeletedRoot) {
          op->kind = TreeOp::Kind::Delete;
          return OpContent(std::shared_ptr<const TreeOp>(std::move(op)));
        }
        op->parent = parent;
      }
      if (v.c >= ctx.positions.size()) return std::unexpected(corrupt_block());
      op->position = std::make_shared<const Bytes>(ctx.positions[v.c]);
      op->kind = op->target == TreeID{ctx.header.peer, counter} ? TreeOp::Kind::Create : TreeOp::Kind::Move;
      return OpContent(std::shared_ptr<const TreeOp>(std::move(op)));
    }
    case ContainerType::Kind::Counter:
      if (v.kind == kInt) return OpContent(FutureContent(FutureCounter{static_cast<double>(v.i)}));
      if (v.kind == kFloat) return OpContent(FutureContent(FutureCounter{v.f}));
      return std::unexpected(corrupt_block());
    case ContainerType::Kind::Unknown: {
      auto stored = std::make_shared<StoredOpValue>();
      stored->kind = v.kind;
      stored->value = v.value;
      stored->key = v.key;
      stored->raw = Bytes(v.raw.begin(), v.raw.end());
      return OpContent(FutureContent(FutureUnknown{prop, std::move(stored)}));
    }
  }
  return std::unexpected(corrupt_block());
}

// Reads a one-field record holding a columnar table of N columns.
template <std::size_t N>
std::expected<std::array<ByteView, N>, VornError> open_table(ByteView field) {
  SerialReader r(field);
  auto rec = RecordReader::open(r);
  if (!rec) return std::unexpected(VornError::from_columnar_error(serialize_error(rec.error())));
  if (rec->fields_left() == 0)
    return std::unexpected(VornError::from_columnar_error(serialize_error(SerialError::custom(kMissingField))));
  std::array<ByteView, N> cols;
  if (auto ok = read_columnar_table_into(r, cols); !ok)
    return std::unexpected(VornError::from_columnar_error(serialize_error(ok.error())));
  return cols;
}

// What a decode of one block builds and drops: a header decoded for this
// read alone, its key and container tables, its deletions and container
// slots. Kept per thread, emptied after each block, so that a one-op
// update allocates none of them; a decode that starts inside another (none
// does today) takes its own.
struct BlockScratch {
  ChangeBlockHeader header;
  std::vector<InternalString> keys;
  std::vector<ContainerID> cids;
  std::vector<DeleteStart> deletes;
  std::vector<std::optional<ContainerIdx>> cid_idx;
  bool busy = false;

  void clear() {
    header.peers.clear();
    header.counters.clear();
    header.lamports.clear();
    header.deps.clear();
    keys.clear();
    cids.clear();
    deletes.clear();
    cid_idx.clear();
  }
};

// Lends this thread's scratch, emptied again when the decode ends.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local BlockScratch shared;
    if (shared.busy) {
      own_ = std::make_unique<BlockScratch>();
      s_ = own_.get();
    } else {
      s_ = &shared;
    }
    s_->busy = true;
  }
  ~ScratchLease() {
    s_->clear();
    s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  BlockScratch& operator*() const { return *s_; }

 private:
  std::unique_ptr<BlockScratch> own_;
  BlockScratch* s_;
};

// ---- One change of one text edit, the shape of most updates, or of a few
// edits to one text.
//
// Read in one pass over the forms the encoder writes for it. Anything else
// (another shape, another form of the same numbers, damage) gives nothing
// before the arena is touched, and the general reader below takes the
// block, so both accept, refuse and build alike.

// A LEB128 number of `n` bytes (1 to 9) that ends with its last byte.
[[gnu::always_inline]] inline bool whole_short_leb(const std::uint8_t* b, std::size_t n, std::uint64_t& out) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!(b[i] & 0x80)) return false;
    x |= static_cast<std::uint64_t>(b[i] & 0x7F) << (7 * i);
  }
  if (b[n - 1] & 0x80) return false;
  out = x | static_cast<std::uint64_t>(b[n - 1]) << (7 * (n - 1));
  return true;
}

// The one difference of a delta column, in the value's range.
template <class T>
bool sole_delta_in_range(std::uint64_t u, T& out) {
  const auto d = static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1)));
  if (static_cast<i128>(d) < static_cast<i128>(std::numeric_limits<T>::min()) ||
      static_cast<i128>(d) > static_cast<i128>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(d);
  return true;
}

// A one-field record holding a table of one row, each column under 128
// bytes (what open_table reads, minus the longer forms), read in order in
// place. Each column is as the encoder writes it: a literal run of one
// (header 1), the value, and nothing after. The run decoders read such a
// column as that value, then its end. Numbers of up to nine bytes (four for
// a u32) are taken, within what the serial form allows.
struct SoleRowTable {
  InPlaceBytes r;

  bool open(std::size_t columns) {
    std::uint8_t fields, n;
    return r.byte(fields) && fields == 1 && r.byte(n) && n == columns;
  }
  // The next column's number, of at most `max_bytes` bytes.
  [[gnu::always_inline]] bool number(std::size_t max_bytes, std::uint64_t& out) {
    const std::uint8_t* p = r.at;
    // Its length, the run's header, at least one byte of the number.
    const std::ptrdiff_t left = r.end - p;
    if (left < 3 || p[1] != 0x01) return false;
    const std::size_t len = p[0];
    // Most one-row columns hold a number of one byte, then two (a position
    // or a counter past 63): those are read with no length to weigh.
    if (len == 2) [[likely]] {
      out = p[2];
      r.at = p + 3;
      return p[2] < 0x80;
    }
    if (len == 3) {
      if (left < 4 || !(p[2] & 0x80) || p[3] >= 0x80) return false;
      out = (p[2] & 0x7Fu) | static_cast<std::uint64_t>(p[3]) << 7;
      r.at = p + 4;
      return true;
    }
    if (len < 2 || len - 1 > max_bytes || len > static_cast<std::size_t>(r.end - p - 1)) return false;
    if (!whole_short_leb(p + 2, len - 1, out)) return false;
    r.at = p + 1 + len;
    return true;
  }
  // The next column's one byte.
  bool byte(std::uint8_t& out) {
    const std::uint8_t* p = r.at;
    if (r.end - p < 3 || p[0] != 2 || p[1] != 0x01) return false;
    out = p[2];
    r.at = p + 3;
    return true;
  }
};

// The op table's one row, of the block's first container: the bits of its
// position and length, and its kind. The bytes around the position are most
// often the ones the encoder writes for a one-byte kind and length, and are
// compared as they stand; any other form is read column by column.
[[gnu::always_inline]] inline bool read_sole_op_row(ByteView table, std::uint64_t& prop_bits, std::uint8_t& kind,
                                                    std::uint64_t& row_bits) {
  SoleRowTable t{InPlaceBytes(table)};
  // One record of four columns, the first holding container 0.
  std::uint64_t head = 0;
  if (table.size() >= 8) {
    std::memcpy(&head, table.data(), 8);
    if constexpr (std::endian::native == std::endian::big) head = std::byteswap(head);
  }
  std::uint64_t cont = 0;
  if ((head & 0xFF'FFFF'FFFFull) == 0x00'0102'0401ull) {
    t.r.at += 5;
  } else if (!t.open(4) || !t.number(9, cont) || cont != 0) {
    return false;
  }
  if (!t.number(9, prop_bits)) return false;
  const std::uint8_t* p = t.r.at;
  if (t.r.end - p >= 6 && p[0] == 2 && p[1] == 1 && p[3] == 2 && p[4] == 1 && p[5] < 0x80) {
    kind = p[2];
    row_bits = p[5];
    return true;
  }
  return t.byte(kind) && t.number(4, row_bits);
}

// A change of a few text ops, as a run of edits within the merge interval
// makes: read in one pass too, up to this many ops.
constexpr std::size_t kSoleMaxOps = 4;

using SoleColumn = std::array<std::int64_t, kSoleMaxOps>;

// A run column of at most kSoleMaxOps values, as RleDecoder reads it: runs
// and literal runs to the column's end, each value read by `value`.
template <class Value>
bool read_few_run_values(ByteView column, SoleColumn& out, std::size_t& n, Value value) {
  InPlaceBytes c(column);
  n = 0;
  while (c.at != c.end) {
    std::int64_t head;
    if (!c.i64(head) || head == 0) return false;
    const std::uint64_t count = head < 0 ? 0ull - static_cast<std::uint64_t>(head) : static_cast<std::uint64_t>(head);
    if (count > kSoleMaxOps - n) return false;
    std::int64_t v = 0;
    if (head > 0 && !value(c, v)) return false;
    for (std::uint64_t k = 0; k < count; ++k) {
      if (head < 0 && !value(c, v)) return false;
      out[n++] = v;
    }
  }
  return n != 0;
}

// A delta column's values, each sum in [lo, hi] as DeltaRleDecoder checks it.
bool read_few_delta_values(ByteView column, SoleColumn& out, std::size_t& n, std::int64_t lo, std::int64_t hi) {
  if (!read_few_run_values(column, out, n, [](InPlaceBytes& c, std::int64_t& v) { return c.i64(v); })) return false;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (__builtin_add_overflow(sum, out[i], &sum) || sum < lo || sum > hi) return false;
    out[i] = sum;
  }
  return true;
}

// A one-field record of `columns` columns in place, each read whole.
template <std::size_t N>
bool open_few_row_table(ByteView table, std::array<ByteView, N>& cols) {
  SoleRowTable t{InPlaceBytes(table)};
  if (!t.open(N)) return false;
  for (ByteView& col : cols)
    if (!t.r.field(col)) return false;
  return true;
}

// The op rows of a change of two or more ops, all of the block's first
// container: their positions, kind codes and lengths, and how many; none
// for any other table. Out of line: most blocks hold one op.
[[gnu::noinline]] std::size_t read_few_op_rows(ByteView table, SoleColumn& props, SoleColumn& kinds, SoleColumn& lens) {
  std::array<ByteView, 4> cols;
  SoleColumn conts;
  std::size_t n, n_conts, n_kinds, n_lens;
  if (!open_few_row_table(table, cols) || !read_few_delta_values(cols[0], conts, n_conts, 0, 0) ||
      !read_few_delta_values(cols[1], props, n, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max()) ||
      !read_few_run_values(cols[2], kinds, n_kinds,
                           [](InPlaceBytes& c, std::int64_t& v) {
                             std::uint8_t b;
                             if (!c.byte(b)) return false;
                             v = b;
                             return true;
                           }) ||
      !read_few_run_values(cols[3], lens, n_lens, [](InPlaceBytes& c, std::int64_t& v) {
        // Each op takes a counter: a row of none would end the change early.
        std::uint32_t u;
        if (!c.u32(u) || u == 0) return false;
        v = u;
        return true;
      }))
    return 0;
  if (n_conts != n || n_kinds != n || n_lens != n) return 0;
  for (std::size_t i = 0; i < n; ++i) kinds[i] &= 0x7F;
  return n;
}

// The deleted spans of a change of two or more ops, `n` of them deletions,
// in order, each in the block's peers and as long as its row.
[[gnu::noinline]] bool read_few_deletes(ByteView table, std::size_t n, std::size_t n_peers, const SoleColumn& kinds,
                                        const SoleColumn& lens, SoleColumn& peers, SoleColumn& counters,
                                        SoleColumn& del_lens) {
  std::array<ByteView, 3> cols;
  std::size_t n_peer_rows, n_counters, n_lens;
  if (!open_few_row_table(table, cols) ||
      !read_few_delta_values(cols[0], peers, n_peer_rows, 0, static_cast<std::int64_t>(n_peers) - 1) ||
      !read_few_delta_values(cols[1], counters, n_counters, std::numeric_limits<Counter>::min(),
                             std::numeric_limits<Counter>::max()) ||
      !read_few_delta_values(cols[2], del_lens, n_lens, std::numeric_limits<std::int64_t>::min() + 1,
                             std::numeric_limits<std::int64_t>::max()) ||
      n_peer_rows != n || n_counters != n || n_lens != n)
    return false;
  for (std::size_t i = 0, d = 0; d < n; ++i) {
    if (kinds[i] != kListDelete) continue;
    const std::int64_t l = del_lens[d++];
    if (static_cast<std::uint64_t>(l < 0 ? -l : l) != static_cast<std::uint64_t>(lens[i])) return false;
  }
  return true;
}

// The start of a delta-of-delta column: its first value when present. The
// column's further bits start right after, where the next column begins
// when no more than the first value is read.
[[gnu::always_inline]] inline bool read_dod_head(InPlaceBytes& r, std::optional<std::int64_t>& first) {
  bool present;
  if (!r.flag(present)) return false;
  if (present) {
    std::int64_t v;
    if (!r.i64(v)) return false;
    first = v;
  }
  std::uint8_t bits;
  return r.byte(bits) && bits <= 8;
}

// One value of a run column that others follow: a literal run of one and
// its value.
template <class T>
[[gnu::always_inline]] inline bool read_sole_run_value(InPlaceBytes& r, T& out) {
  std::uint8_t head;
  if (!r.byte(head) || head != 0x01) return false;
  if constexpr (std::is_same_v<T, std::uint32_t>) return r.u32(out);
  else return r.u64(out);
}

// A one-change header's peer table, each peer a u64, little-endian, read
// in place where it is asked for: most reads ask for one or two.
struct SolePeerTable {
  const std::uint8_t* at = nullptr;
  std::size_t n = 0;

  std::size_t size() const { return n; }
  PeerID operator[](std::size_t i) const {
    std::uint64_t v;
    std::memcpy(&v, at + 8 * i, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
};

// The block's one text container, its table read as decode_block_cids_into
// reads it, and the keys checked as decode_block_keys_into checks them.
std::optional<ContainerID> read_sole_text_container(ByteView key_table, ByteView cid_table, const SolePeerTable& peers) {
  std::array<std::string_view, 4> keys;
  std::size_t n_keys = 0;
  const bool keys_ok = for_each_block_key(key_table, [&](std::string_view text) {
    if (n_keys == keys.size()) return false;
    keys[n_keys++] = text;
    return true;
  });
  if (!keys_ok) return std::nullopt;
  InPlaceBytes r(cid_table);
  std::uint64_t count, fields, peer_index;
  bool is_root;
  std::uint8_t kind;
  std::int32_t key_or_counter;
  if (!r.u64(count) || count != 1 || !r.u64(fields) || fields < 4) return std::nullopt;
  if (!r.flag(is_root) || !r.byte(kind) || !r.u64(peer_index) || !r.i32(key_or_counter)) return std::nullopt;
  const ContainerType type = ContainerType::from_u8(kind);
  if (type.kind() != ContainerType::Kind::Text) return std::nullopt;
  if (is_root) {
    if (key_or_counter < 0 || static_cast<std::size_t>(key_or_counter) >= n_keys) return std::nullopt;
    const std::string_view name = keys[static_cast<std::size_t>(key_or_counter)];
    if (!is_valid_root_container_name(name) && !name.starts_with(kMergeablePrefix)) return std::nullopt;
    return ContainerID::root_unchecked(InternalString(name), type);
  }
  if (peer_index >= peers.size()) return std::nullopt;
  return ContainerID::normal(peers[peer_index], key_or_counter, type);
}

constexpr std::size_t kOneChangeMaxPeers = 8;

// What a one-change header holds after its peer table: whether the change
// follows its own peer's previous one, and at most one other dependency.
struct SoleDeps {
  bool on_self = false;
  std::uint64_t n_deps = 0;
  std::uint64_t peer = 0;  // the other dependency's peer index
  std::optional<std::int64_t> counter;
  // Where that counter's LEB128 form lies in the header, and its length.
  const std::uint8_t* counter_at = nullptr;
  std::uint8_t counter_len = 0;
};

// The bytes of a change that follows its own peer's previous one and nothing
// else, the common case: a run of one true, a run of one zero, and empty
// dependency counter and lamport columns.
constexpr std::array<std::uint8_t, 8> kOwnPredecessorOnly{0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

[[gnu::always_inline]] inline bool read_sole_deps(InPlaceBytes& r, std::size_t n_peers, SoleDeps& d) {
  // Those bytes read as the columns below read them, at once.
  if (r.end - r.at >= 8 && std::memcmp(r.at, kOwnPredecessorOnly.data(), 8) == 0) {
    d.on_self = true;
    r.at += 8;
    return true;
  }
  std::uint8_t run;
  if (!r.byte(run)) return false;
  if (run == 0x00) {
    std::uint8_t ones;
    if (!r.byte(ones) || ones != 0x01) return false;
    d.on_self = true;
  } else if (run != 0x01) {
    return false;
  }
  if (!read_sole_run_value(r, d.n_deps) || d.n_deps > 1) return false;
  if (d.n_deps == 1 && (!read_sole_run_value(r, d.peer) || d.peer >= n_peers)) return false;
  const std::uint8_t* const counter_column = r.at;
  if (!read_dod_head(r, d.counter) || d.counter.has_value() != (d.n_deps == 1)) return false;
  if (d.counter) {
    // The flag before it, the bit width after it.
    d.counter_at = counter_column + 1;
    d.counter_len = static_cast<std::uint8_t>(r.at - 1 - d.counter_at);
  }
  if (d.counter && (*d.counter < 0 || *d.counter > std::numeric_limits<Counter>::max())) return false;
  std::optional<std::int64_t> no_lamport;
  return read_dod_head(r, no_lamport);  // the lamports before the last: none
}

// What a one-change block's fields from its header to its positions say,
// none of it bound to the block's numbers: the peer table, the dependencies,
// the timestamp (with no message) and the text container.
struct SoleContext {
  SolePeerTable peers;
  SoleDeps deps;
  std::int64_t timestamp = 0;
  std::optional<ContainerID> cid;
  ByteView tables;  // the container and key fields, lengths included
};

// Those five fields, `r` at the header's length; false for any the one-pass
// read does not take. Out of line: most blocks repeat the last one's.
// `known`, a context read before, names the container when the tables are
// its own and the container a root, whose name and type they hold in full:
// most blocks that differ from the last one differ in their header.
[[gnu::noinline]] bool read_sole_context(InPlaceBytes& r, SoleContext& c, const SoleContext* known) {
  ByteView h, meta, cids, keys, positions;
  if (!r.field(h) || !r.field(meta)) return false;
  const std::uint8_t* const tables = r.at;
  if (!r.field(cids) || !r.field(keys)) return false;
  c.tables = ByteView(tables, static_cast<std::size_t>(r.at - tables));
  if (!r.field(positions)) return false;
  if (!positions.empty() || meta.empty()) return false;

  // The peer table, whether the change follows its own peer's previous one,
  // at most one other dependency, no lamports before the last.
  if (h.empty() || h[0] == 0 || h[0] > kOneChangeMaxPeers || h.size() - 1 < std::size_t{h[0]} * 8) return false;
  const std::size_t n_peers = h[0];
  c.peers = SolePeerTable{h.data() + 1, n_peers};
  InPlaceBytes d(h.subspan(1 + 8 * n_peers));
  c.deps = SoleDeps{};
  if (!read_sole_deps(d, n_peers, c.deps)) return false;

  // The change's timestamp and an empty message.
  InPlaceBytes m(meta);
  std::optional<std::int64_t> timestamp;
  if (!read_dod_head(m, timestamp) || !timestamp) return false;
  std::uint32_t msg_len;
  if (!read_sole_run_value(m, msg_len) || msg_len != 0) return false;
  c.timestamp = *timestamp;

  if (known && known->cid && known->cid->is_root() && known->tables.size() == c.tables.size() &&
      std::memcmp(known->tables.data(), c.tables.data(), c.tables.size()) == 0) {
    c.cid = known->cid;
    return true;
  }
  c.cid = read_sole_text_container(keys, cids, c.peers);
  return c.cid.has_value();
}

// A context read before, held with the bytes it was read from: a run of one
// peer's updates to one text repeats those fields byte for byte, and the
// same bytes read alike. A block that depends on another peer's change
// names that change's counter, which the next such blocks seldom repeat:
// those bytes are left out of the comparison and read afresh.
struct SoleContextMemo {
  static constexpr std::size_t kMaxBytes = 96;
  std::array<std::uint8_t, kMaxBytes> bytes{};
  std::size_t len = 0;  // none held
  std::uint64_t head = 0;  // the first eight bytes, which tell most contexts apart
  // Where the other peer's dependency counter lies, if there is one.
  std::size_t gap_at = 0, gap_len = 0;
  SoleContext held;  // its peer table read from `bytes`

  static std::uint64_t head_of(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // Whether `p` starts with the bytes held, with more after them, for a
  // context with no counter left out.
  bool holds_whole(const std::uint8_t* p, const std::uint8_t* end) const {
    return len != 0 && len < static_cast<std::size_t>(end - p) && std::memcmp(p, bytes.data(), len) == 0;
  }
  // The same for any context whose first eight bytes `p` starts with: the
  // counter, when left out, takes as many bytes and is in the range
  // read_sole_deps takes.
  bool holds(const std::uint8_t* p, const std::uint8_t* end) {
    if (gap_len == 0) return holds_whole(p, end);
    if (len >= static_cast<std::size_t>(end - p)) return false;
    const std::size_t after = gap_at + gap_len;
    if (std::memcmp(p, bytes.data(), gap_at) != 0 || std::memcmp(p + after, bytes.data() + after, len - after) != 0)
      return false;
    std::uint64_t u;
    if (!whole_short_leb(p + gap_at, gap_len, u)) return false;
    const auto counter = static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1)));
    if (counter < 0 || counter > std::numeric_limits<Counter>::max()) return false;
    held.deps.counter = counter;
    return true;
  }
  // Holds `c`, read from the `n` bytes at `start`; `c` is left with what was
  // held before.
  void hold(const std::uint8_t* start, std::size_t n, SoleContext& c) {
    std::memcpy(bytes.data(), start, n);
    len = n;
    head = head_of(start);
    gap_at = c.deps.counter_at ? static_cast<std::size_t>(c.deps.counter_at - start) : 0;
    gap_len = c.deps.counter_len;
    std::swap(held, c);
    held.peers.at = bytes.data() + (held.peers.at - start);
    held.tables = ByteView(bytes.data() + (held.tables.data() - start), held.tables.size());
  }
};

// The contexts last read here: a document that hears from a few peers, each
// with its own header, finds each one's.
struct SoleContextMemos {
  static constexpr std::size_t kHeld = 8;
  std::array<SoleContextMemo, kHeld> slots;
  std::array<std::uint64_t, kHeld> heads{};  // each slot's, side by side; none is zero
  std::array<std::uint64_t, kHeld> used{};   // when each slot was last found or filled
  std::uint64_t clock = 0;
  // The one with no counter left out found or filled last: a run of one
  // peer's blocks repeats it, and a block on another peer's change now and
  // then does not take its place.
  SoleContextMemo* last = slots.data();
  SoleContext fresh;  // a context read and not held, until the next read

  SoleContextMemo& use(std::size_t i) {
    if (slots[i].gap_len == 0) last = &slots[i];
    used[i] = ++clock;
    return slots[i];
  }
};

// The other contexts held, then the block's own read. Out of line: most
// blocks repeat the last one's.
[[gnu::noinline]] const SoleContext* sole_context_held_or_read(InPlaceBytes& r, SoleContextMemos& memo) {
  if (r.end - r.at > 8) {
    const std::uint64_t head = SoleContextMemo::head_of(r.at);
    for (std::size_t i = 0; i < SoleContextMemos::kHeld; ++i) {
      if (memo.heads[i] != head || &memo.slots[i] == memo.last || !memo.slots[i].holds(r.at, r.end)) continue;
      r.at += memo.slots[i].len;
      return &memo.use(i).held;
    }
  }
  const std::uint8_t* const start = r.at;
  if (!read_sole_context(r, memo.fresh, memo.last->len != 0 ? &memo.last->held : nullptr)) return nullptr;
  const auto len = static_cast<std::size_t>(r.at - start);
  if (len > SoleContextMemo::kMaxBytes) return &memo.fresh;
  // In place of the one longest unused.
  const auto oldest = static_cast<std::size_t>(std::min_element(memo.used.begin(), memo.used.end()) - memo.used.begin());
  SoleContextMemo& keep = memo.slots[oldest];
  keep.hold(start, len, memo.fresh);
  memo.heads[oldest] = keep.head;
  return &memo.use(oldest).held;
}

// The context of the block whose header's length `r` is at, `r` moved past
// its positions; null for a block this read does not take. It stays valid
// until the next call.
const SoleContext* sole_context(InPlaceBytes& r) {
  thread_local SoleContextMemos memo;
  SoleContextMemo& last = *memo.last;
  if (last.holds_whole(r.at, r.end)) [[likely]] {
    r.at += last.len;
    return &last.held;
  }
  return sole_context_held_or_read(r, memo);
}

// A u32 of the record's leading numbers and the bytes past it, nothing for
// a form u32_whole refuses.
struct LeadU32 {
  const std::uint8_t* next = nullptr;
  std::uint32_t value = 0;
};

// Past its first two bytes: up to five bytes, the range checked.
[[gnu::noinline]] LeadU32 lead_u32_long(const std::uint8_t* p) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint8_t b = p[i];
    x |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      if (x > std::numeric_limits<std::uint32_t>::max()) return {};
      return {p + i + 1, static_cast<std::uint32_t>(x)};
    }
  }
  return {};
}

// Where the caller has checked the five bytes are there; most take one or
// two.
[[gnu::always_inline]] inline bool lead_u32(const std::uint8_t*& p, std::uint32_t& out) {
  if (p[0] < 0x80) {
    out = p[0];
    p += 1;
    return true;
  }
  if (p[1] < 0x80) {
    out = (p[0] & 0x7Fu) | std::uint32_t{p[1]} << 7;
    p += 2;
    return true;
  }
  const LeadU32 x = lead_u32_long(p);
  out = x.value;
  p = x.next;
  return p != nullptr;
}

// No block of one change of one text edit is shorter, and its five leading
// numbers (five bytes at most each) and its header's length lie within it.
constexpr std::size_t kSoleMinBlock = 32;

// The one-pass read of a block in the plain form (EncodedBlock::read_plain's),
// its change appended to `out`, or with `refill` written over out's one
// change; false, with nothing touched, for any block it does not take.
bool read_one_text_change(ByteView bytes, EngineArena& arena, std::vector<Change>& out,
                          const ReentrantLock::Hold* held, bool refill = false) {
  if (bytes.size() < kSoleMinBlock) return false;
  const std::uint8_t* p = bytes.data();
  std::uint32_t counter_start, counter_len, lamport_start, lamport_len, n_changes;
  // Past the first few edits, the counter and the lamport take two bytes,
  // the lengths one, and the count is one: those seven bytes are told
  // apart by their high bits and read at once.
  std::uint64_t lead;
  std::memcpy(&lead, p, 8);
  if constexpr (std::endian::native == std::endian::big) lead = std::byteswap(lead);
  if ((lead & 0x00FF'8080'8080'8080ull) == 0x0001'0000'8000'0080ull) [[likely]] {
    counter_start = (p[0] & 0x7Fu) | std::uint32_t{p[1]} << 7;
    counter_len = p[2];
    lamport_start = (p[3] & 0x7Fu) | std::uint32_t{p[4]} << 7;
    lamport_len = p[5];
    p += 7;
  } else if (!lead_u32(p, counter_start) || !lead_u32(p, counter_len) || !lead_u32(p, lamport_start) ||
             !lead_u32(p, lamport_len) || !lead_u32(p, n_changes) || n_changes != 1) {
    return false;
  }
  const auto start = static_cast<Counter>(counter_start);
  const auto length = static_cast<Counter>(counter_len);
  if (length < 1) return false;
  const std::int64_t end = static_cast<std::int64_t>(start) + length;
  if (end > std::numeric_limits<Counter>::max()) return false;
  std::uint32_t lamport_end;
  if (__builtin_add_overflow(lamport_start, lamport_len, &lamport_end)) return false;
  if (lamport_end < static_cast<std::uint32_t>(length)) return false;

  InPlaceBytes r(bytes);
  r.at = p;
  const SoleContext* context = sole_context(r);
  if (!context) return false;
  const SolePeerTable& peers = context->peers;
  const std::size_t n_peers = peers.size();
  const SoleDeps& deps = context->deps;
  if (deps.on_self && start <= 0) return false;
  const ID dep{peers[deps.peer], static_cast<Counter>(static_cast<std::uint32_t>(deps.counter.value_or(0)))};
  if (deps.n_deps == 1 && dep.peer == peers[0] && std::int64_t{dep.counter} != std::int64_t{start} - 1) return false;

  // Read from a copy: `r`, whose address the context's read took, stays in
  // memory, and the copy in registers.
  InPlaceBytes rows = r;
  ByteView op_table, delete_table, values;
  if (!rows.field(op_table) || !rows.field(delete_table) || !rows.field(values)) return false;

  // The op rows, of the block's first container, and for each deletion its
  // deleted span. Most blocks hold one op: the arrays are left unset past
  // the rows.
  std::size_t n_ops = 1;
  SoleColumn props, kinds, lens;
  {
    std::uint64_t prop_bits, row_bits;
    std::uint8_t kind;
    if (read_sole_op_row(op_table, prop_bits, kind, row_bits)) [[likely]] {
      std::int32_t prop;
      if (!sole_delta_in_range(prop_bits, prop)) return false;
      props[0] = prop;
      kinds[0] = kind & 0x7F;
      lens[0] = static_cast<std::uint32_t>(row_bits);
    } else if (n_ops = read_few_op_rows(op_table, props, kinds, lens); n_ops == 0) {
      return false;
    }
  }
  // Each row's kind and length, and an insertion's text, as the op value
  // reader takes it: a LEB128 length and that many bytes of UTF-8.
  std::int64_t covered = start;
  std::size_t n_deletes = 0;
  std::array<const char*, kSoleMaxOps> text_at;
  std::array<std::size_t, kSoleMaxOps> text_bytes;
  bool ascii = true;
  InPlaceBytes value(values);
  auto read_row = [&](std::size_t i) {
    const std::int64_t code = kinds[i];
    covered += lens[i];
    if (code == kListDelete) {
      ++n_deletes;
      return true;
    }
    if (code != kString || props[i] < 0) return false;
    std::uint64_t n;
    if (!value.u64(n) || n > static_cast<std::size_t>(value.end - value.at)) return false;
    const std::string_view inserted(reinterpret_cast<const char*>(value.at), static_cast<std::size_t>(n));
    value.at += n;
    std::uint32_t chars = 0;
    bool plain = true;
    for (char b : inserted) {
      const auto u = static_cast<std::uint8_t>(b);
      chars += (u & 0xC0) != 0x80;
      plain &= u < 0x80;
    }
    if (chars != lens[i] || (!plain && !kestrane::base::is_valid_utf8(inserted))) return false;
    text_at[i] = inserted.data();
    text_bytes[i] = inserted.size();
    ascii &= plain;
    return true;
  };
  if (n_ops == 1) [[likely]] {
    if (!read_row(0)) return false;
  } else {
    for (std::size_t i = 0; i < n_ops; ++i)
      if (!read_row(i)) return false;
  }
  if (covered != end) return false;
  // The deleted spans, one a deletion, in the order the deletions come.
  SoleColumn del_peers, del_counters, del_lens;
  if (n_deletes == 1 && n_ops == 1) [[likely]] {
    SoleRowTable dels{InPlaceBytes(delete_table)};
    std::uint64_t p_bits, c_bits, l_bits;
    if (!dels.open(3) || !dels.number(9, p_bits) || !dels.number(9, c_bits) || !dels.number(9, l_bits)) return false;
    std::uint64_t peer;
    std::int32_t c;
    std::int64_t l;
    if (!sole_delta_in_range(p_bits, peer) || !sole_delta_in_range(c_bits, c) || !sole_delta_in_range(l_bits, l)) return false;
    if (peer >= n_peers || l == std::numeric_limits<std::int64_t>::min()) return false;
    if (static_cast<std::uint64_t>(l < 0 ? -l : l) != static_cast<std::uint64_t>(lens[0])) return false;
    del_peers[0] = static_cast<std::int64_t>(peer);
    del_counters[0] = c;
    del_lens[0] = l;
  } else if (n_deletes != 0) {
    if (!read_few_deletes(delete_table, n_deletes, n_peers, kinds, lens, del_peers, del_counters, del_lens)) return false;
  } else if (!delete_table.empty()) {
    return false;
  }

  // Nothing can fail from here on: the arena takes the text and the container.
  // A change written over has each of its members set: it may hold anything.
  Change& change = refill ? out.front() : out.emplace_back();
  if (deps.on_self) {
    change.deps = Frontiers(ID{peers[0], start - 1});  // what a push into the empty frontiers makes
  } else if (refill) {
    change.deps.clear();
  }
  if (deps.n_deps == 1) change.deps.push(dep);
  if (refill) change.commit_msg.reset();
  const ContainerID& cid = *context->cid;
  const ContainerIdx text = held ? arena.register_container(cid, *held) : arena.register_container(cid);
  Counter at = start;
  std::size_t d = 0;
  // The first op over the one a change written over holds: an op moved from
  // is assigned to, not destroyed and built again, and one of the same kind
  // takes the new content in place. The others follow it as the general
  // build pushes them.
  auto put_op = [&](std::size_t i, auto&& content) {
    using Content = std::remove_cvref_t<decltype(content)>;
    auto make = [&] { return Op{OpContent(std::in_place_type<ListOp>, std::move(content)), at, text}; };
    if (i != 0) {
      change.ops.push_made(make);
    } else if (refill && change.ops.size() == 1) {
      Op& op = change.ops.items_mut()[0];
      ListOp* list = op.content.as_list_mut();
      if (Content* same = list ? list->get_mut<Content>() : nullptr) {
        *same = std::move(content);
        op.counter = at;
        op.container = text;
      } else {
        op = make();
      }
    } else {
      if (refill) change.ops.clear();
      change.ops.push_made(make);
    }
  };
  auto build_row = [&](std::size_t i) {
    const auto prop = static_cast<std::int32_t>(props[i]);
    if (kinds[i] == kListDelete) {
      const ID from{peers[static_cast<std::size_t>(del_peers[d])], static_cast<Counter>(del_counters[d])};
      const std::int64_t len = del_lens[d++];
      put_op(i, DeleteSpanWithId{from, DeleteSpan{prop, len}});
    } else {
      const std::string_view inserted(text_at[i], text_bytes[i]);
      // The check above found whether the text is ASCII: the arena need not.
      auto s = !held  ? arena.alloc_str(inserted)
               : ascii ? arena.alloc_ascii_str(inserted, *held)
                       : arena.alloc_str(inserted, *held);
      // The arena counts the characters the check above counted: the op spans the row.
      if (s.unicode_end - s.unicode_start != lens[i]) fault("one-change block read past its checks");
      put_op(i, ListInsertText{std::move(s.slice), s.unicode_start, s.unicode_end - s.unicode_start,
                               static_cast<std::uint32_t>(prop)});
    }
    at += static_cast<Counter>(lens[i]);
  };
  if (n_ops == 1) [[likely]] {
    build_row(0);
  } else {
    for (std::size_t i = 0; i < n_ops; ++i) build_row(i);
  }
  change.id = ID{peers[0], start};
  change.lamport = lamport_end - static_cast<std::uint32_t>(length);
  change.timestamp = context->timestamp;
  // A text edit creates no child container: nothing to register under it.
  return true;
}

}  // namespace

std::optional<std::vector<Change>> decode_one_text_change(const EncodedBlock& block, EngineArena& arena) {
  // Its fields in the plain form, which the one-pass read takes.
  Bytes plain;
  block.serialize(plain);
  std::vector<Change> out;
  if (!read_one_text_change(plain, arena, out, nullptr)) return std::nullopt;
  return out;
}

namespace {

std::expected<std::vector<Change>, VornError> decode_any_block(const EncodedBlock* block, std::size_t byte_count,
                                                              std::shared_ptr<const ChangeBlockHeader> header,
                                                              EngineArena& arena) {
  ScratchLease lease;
  BlockScratch& scratch = *lease;
  // Without a header to share, the block's own is decoded in place.
  ChangeBlockHeader* local = header ? nullptr : &scratch.header;
  if (local) {
    if (auto h = decode_change_block_meta_into(*block, *local); !h) return std::unexpected(h.error());
  }
  const ChangeBlockHeader* hdr = header ? header.get() : local;
  const std::uint32_t n = hdr->n_changes;

  if (block->change_meta.empty()) return std::unexpected(corrupt_block());
  auto ts_dec = DeltaOfDeltaDecoder::create(block->change_meta);
  if (!ts_dec) return std::unexpected(corrupt_block());
  ColumnValues<std::int64_t> timestamps;
  if (!read_column_values(*ts_dec, n, timestamps)) return std::unexpected(corrupt_block());
  RleDecoder<std::uint32_t> msg_dec(ts_dec->rest());
  ColumnValues<std::uint32_t> msg_lens;
  if (!read_column_values(msg_dec, n, msg_lens)) return std::unexpected(corrupt_block());
  ByteView messages = msg_dec.rest();

  // A header of this decode alone keeps its tables in the scratch, with no lock.
  if (local) {
    if (auto k = decode_block_keys_into(block->keys, scratch.keys); !k) return std::unexpected(k.error());
    if (auto c = decode_block_cids_into(block->cids, hdr->peers, scratch.keys, scratch.cids); !c)
      return std::unexpected(c.error());
  } else if (auto t = hdr->ensure_tables(*block); !t) {
    return std::unexpected(t.error());
  }
  const auto& keys = local ? scratch.keys : *hdr->keys();
  const auto& cids = local ? scratch.cids : *hdr->cids();

  std::vector<Bytes> positions;
  if (!block->positions.empty()) {
    auto rows = PositionArena::decode_rows(block->positions);
    if (!rows) return std::unexpected(VornError::from_columnar_error(rows.error()));
    auto p = PositionArena::decode(*rows);
    if (!p) return std::unexpected(p.error());
    positions = std::move(*p);
  }

  auto op_cols = open_table<4>(block->ops);
  if (!op_cols) return std::unexpected(op_cols.error());

  std::vector<DeleteStart>& deletes = scratch.deletes;
  if (!block->delete_id_starts.empty()) {
    auto cols = open_table<3>(block->delete_id_starts);
    if (!cols) return std::unexpected(cols.error());
    DeltaRleDecoder<std::uint64_t> pd((*cols)[0]);
    DeltaRleDecoder<std::int32_t> cd((*cols)[1]);
    DeltaRleDecoder<std::int64_t> ld((*cols)[2]);
    for (;;) {
      auto p = pd.next();
      if (!p) return std::unexpected(VornError::from_columnar_error(p.error()));
      auto c = cd.next();
      if (!c) return std::unexpected(VornError::from_columnar_error(c.error()));
      auto l = ld.next();
      if (!l) return std::unexpected(VornError::from_columnar_error(l.error()));
      if (!*p || !*c || !*l) break;
      deletes.push_back({**p, **c, **l});
    }
  }

  std::vector<Change> changes;
  changes.reserve(std::min<std::size_t>(n, byte_count));
  std::size_t msg_off = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    Change c;
    std::uint32_t m = msg_lens[i];
    if (m != 0) {
      if (m > messages.size() - std::min(msg_off, messages.size()) || msg_off > messages.size())
        return std::unexpected(corrupt_block());
      std::string_view text = kestrane::base::as_chars(messages.subspan(msg_off, m));
      if (!kestrane::base::is_valid_utf8(text)) {
        KLOG_ERROR("vorn::encoding", "Invalid UTF8 String");
        return std::unexpected(corrupt_block());
      }
      c.commit_msg = std::make_shared<const std::string>(text);
      msg_off += m;
    }
    c.id = ID{hdr->peer, hdr->counters[i]};
    c.lamport = hdr->lamports[i];
    c.deps = local ? std::move(local->deps[i]) : hdr->deps[i];
    c.timestamp = timestamps[i];
    changes.push_back(std::move(c));
  }

  DeltaRleDecoder<std::uint32_t> container_dec((*op_cols)[0]);
  DeltaRleDecoder<std::int32_t> prop_dec((*op_cols)[1]);
  RleDecoder<std::uint8_t> kind_dec((*op_cols)[2], true);
  RleDecoder<std::uint32_t> len_dec((*op_cols)[3], true);
  BuildContext ctx{*hdr, keys, positions, deletes, 0, arena};
  BlockValueReader values{block->values, 0};
  std::int64_t counter = static_cast<Counter>(block->counter_start);
  std::size_t ci = 0;
  std::vector<std::optional<ContainerIdx>>& cid_idx = scratch.cid_idx;
  cid_idx.assign(cids.size(), std::nullopt);
  for (;;) {
    auto cont = container_dec.next();
    if (!cont) return std::unexpected(VornError::from_columnar_error(cont.error()));
    auto prop = prop_dec.next();
    if (!prop) return std::unexpected(VornError::from_columnar_error(prop.error()));
    auto kind = kind_dec.next();
    if (!kind) return std::unexpected(VornError::from_columnar_error(kind.error()));
    auto len = len_dec.next();
    if (!len) return std::unexpected(VornError::from_columnar_error(len.error()));
    if (!*cont || !*prop || !*kind || !*len) break;
    std::uint8_t code = **kind & 0x7F;
    auto v = read_op_value(code, values, keys, hdr->peer, static_cast<Counter>(counter));
    if (!v) return std::unexpected(v.error());
    if (**cont >= cids.size()) return std::unexpected(corrupt_block());
    const ContainerID& cid = cids[**cont];
    auto content = build_op_content(cid, *v, ctx, **prop, static_cast<Counter>(counter));
    if (!content) return std::unexpected(content.error());
    // The row's length is what the counters advance by: content that spans
    // another length is damaged input.
    if (atom_len_of(*content) != **len) return std::unexpected(corrupt_block());
    // Registered at first use, as before, but looked up once per block.
    auto& known = cid_idx[**cont];
    if (!known) known = arena.register_container(cid);
    ContainerIdx idx = *known;
    if (ci >= changes.size()) return std::unexpected(corrupt_block());
    changes[ci].ops.push(Op{std::move(*content), static_cast<Counter>(counter), idx});
    counter += **len;
    if (counter > std::numeric_limits<Counter>::max()) return std::unexpected(corrupt_block());
    if (counter > hdr->counters[ci + 1]) return std::unexpected(corrupt_block());
    if (counter == hdr->counters[ci + 1]) ++ci;
  }
  // Ops must cover exactly the counters of every change.
  if (ci != changes.size()) return std::unexpected(corrupt_block());

  for (const Change& c : changes)
    for (const Op& op : c.ops) arena.register_children_of(op);
  return changes;
}

}  // namespace

// Flattened: the block's fields, the checks and the change built share one
// frame, and only the arena's calls stay calls.
[[gnu::flatten]] bool decode_plain_one_text_change(ByteView bytes, EngineArena& arena, std::vector<Change>& out,
                                                   const ReentrantLock::Hold* held, bool refill) {
  return read_one_text_change(bytes, arena, out, held, refill);
}

std::expected<void, VornError> decode_change_block_into(ByteView bytes, std::shared_ptr<const ChangeBlockHeader> header,
                                                        EngineArena& arena, std::vector<Change>& out,
                                                        const ReentrantLock::Hold* held) {
  // Most updates are one change of one text edit in the plain form: read
  // those in one pass; the others as before.
  if (!header && decode_plain_one_text_change(bytes, arena, out, held)) return {};
  auto block = EncodedBlock::deserialize(bytes);
  if (!block) return std::unexpected(block_error(" " + block.error().display()));
  auto changes = decode_any_block(&*block, bytes.size(), std::move(header), arena);
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (out.empty()) {
    out = std::move(*changes);
  } else {
    out.insert(out.end(), std::make_move_iterator(changes->begin()), std::make_move_iterator(changes->end()));
  }
  return {};
}

std::expected<std::vector<Change>, VornError> decode_change_block(ByteView bytes,
                                                                  std::shared_ptr<const ChangeBlockHeader> header,
                                                                  EngineArena& arena) {
  std::vector<Change> out;
  if (auto ok = decode_change_block_into(bytes, std::move(header), arena, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<std::vector<Change>, VornError> decode_change_block_general(ByteView bytes,
                                                                          std::shared_ptr<const ChangeBlockHeader> header,
                                                                          EngineArena& arena) {
  auto block = EncodedBlock::deserialize(bytes);
  if (!block) return std::unexpected(block_error(" " + block.error().display()));
  return decode_any_block(&*block, bytes.size(), std::move(header), arena);
}

}  // namespace vorn
