// g++ 12 reports moves of nested variants here as reading unset members.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/columnar/columnar.h"
#include "engine/columnar/rle.h"
#include "engine/encoding/block_value.h"
#include "engine/encoding/change_block_codec.h"
#include "engine/encoding/column_values.h"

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

}  // namespace

std::expected<std::vector<Change>, VornError> decode_change_block(ByteView bytes,
                                                                  std::shared_ptr<const ChangeBlockHeader> header,
                                                                  EngineArena& arena) {
  auto block = EncodedBlock::deserialize(bytes);
  if (!block) return std::unexpected(block_error(" " + block.error().display()));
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
  changes.reserve(std::min<std::size_t>(n, bytes.size()));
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

}  // namespace vorn
