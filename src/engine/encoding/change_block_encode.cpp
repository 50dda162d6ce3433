/*
 * Packs a run of changes from one peer into the bytes of a single block. encode_block first
 * gathers the tree positions, then turns ops into fixed rows plus one shared stream of value
 * bytes, with peers, keys and containers replaced by indexes into Registers. The tables are
 * written after the ops because their contents turn up along the way: container ids add keys and
 * peers, so they come before the key table, and the peer table is written by
 * encode_change_block_meta, which still adds the peers of dependencies. Broken assumptions end in
 * fault, not in an error value.
 */
#include <cmath>
#include <limits>
#include <set>

#include "base/log.h"
#include "base/utf8.h"
#include "base/varint.h"
#include "engine/columnar/columnar.h"
#include "engine/columnar/rle.h"
#include "engine/common/fault.h"
#include "engine/encoding/block_value.h"
#include "engine/encoding/change_block_codec.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

namespace {

// These numbers go into the kind column as they stand, so they are part of the byte format, and
// renumbering one changes what written blocks mean.
constexpr std::uint8_t kEncNull = 0, kEncInt = 3, kEncFloat = 4, kEncString = 5, kEncMapDelete = 8, kEncListDelete = 9,
                       kEncValue = 11, kEncStyleStart = 12, kEncListMove = 14, kEncListSet = 15, kEncTreeMove = 16;

struct ContainerIdHash {
  std::size_t operator()(const ContainerID& id) const { return id.hash(); }
};

// Tables shared by the ops of a block, which refer to entries by index. Peers, keys and containers
// are numbered as they are registered, while positions are numbered by sorted rank and so must be
// complete before the first lookup.
struct Registers {
  ValueRegister<PeerID> peers;
  KeyRegister keys;
  ValueRegister<ContainerID, ContainerIdHash> cids;
  std::vector<Bytes> positions;  // ascending

  std::size_t position_index(const Bytes& p) const {
    // Binary search, which relies on the ascending order. With positions {A, C}, C gives 1, while
    // B lands on C, differs from it and faults instead of yielding a wrong index.
    auto it = std::lower_bound(positions.begin(), positions.end(), p);
    if (it == positions.end() || *it != p) fault("a tree position the pre-pass did not see");
    return static_cast<std::size_t>(it - positions.begin());
  }
};

// One op's entry in the four op columns. The meaning of prop depends on the content: a position
// for list inserts, deletes and moves, a key index for a map, 0 for a tree, the stored number for
// an unknown op.
struct OpRow {
  std::uint32_t container = 0;
  std::int32_t prop = 0;
  std::uint8_t kind = 0;
  std::uint32_t len = 0;
};

void uleb(Bytes& out, std::uint64_t v) { kestrane::base::write_uvarint(out, v); }

// Chooses integer or float form and sets row.kind to match. -3.0 has a = 3 and t = 3, so it
// becomes the signed integer -3; 2.5 leaves a fraction of 0.5 and stays a float. A fraction under
// the epsilon is dropped, so 1e-17 is written as 0.
void write_counter_delta(double v, Bytes& values, OpRow& row) {
  double a = std::fabs(v);
  // Casting NaN or a number outside the int64 range is undefined in C++, so both are replaced
  // first. Infinity saturates and fails the size test; NaN gets t = 0 but fails the fraction test,
  // as ordered comparisons with NaN are false. Both end up as floats.
  std::int64_t t = std::isnan(a) ? 0 : a >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                                  : static_cast<std::int64_t>(a);
  if (t <= 0x7FFFFFF && a - static_cast<double>(t) < 2.220446049250313e-16) {
    row.kind = kEncInt;
    write_sleb128(values, static_cast<std::int64_t>(v));
  } else {
    row.kind = kEncFloat;
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // Most significant byte first, whatever the machine's own order: 2.5 gives 40 04 and then six
    // zero bytes.
    for (int k = 7; k >= 0; --k) values.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
}

// Writes back a value stored for an op of a container kind this engine does
// not know, in its own kind.
void write_stored(const StoredOpValue& s, Bytes& values, Registers& reg, OpRow& row) {
  // Kinds from 17 up get the high bit set, so 17 becomes 0x91. The switch below still tests
  // s.kind, not the marked value.
  row.kind = s.kind >= 17 ? static_cast<std::uint8_t>(0x80 | s.kind) : s.kind;
  ByteView raw = s.raw;
  switch (s.kind) {
    // A value can hold key indexes, which belong to the key table of one block, so it is encoded
    // again against this block's keys instead of being copied.
    case kEncValue: encode_block_value(s.value, values, reg.keys); return;
    case kEncStyleStart: {
      // info byte and length as stored, then the key and value re-registered
      std::size_t pos = 1;
      // pos starts at 1 to step over the info byte, and the read moves it past the length, so the
      // bytes before pos are the prefix to copy.
      if (raw.empty() || !kestrane::base::read_uvarint(raw, pos, 64)) fault("a stored style start without its prefix");
      values.insert(values.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(pos));
      uleb(values, reg.keys.register_key(s.key));
      encode_block_value(s.value, values, reg.keys);
      return;
    }
    case kEncListSet: {
      std::size_t pos = 0;
      if (!kestrane::base::read_uvarint(raw, pos, 64) || !kestrane::base::read_uvarint(raw, pos, 64))
        fault("a stored list set without its prefix");
      values.insert(values.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(pos));
      encode_block_value(s.value, values, reg.keys);
      return;
    }
    default: values.insert(values.end(), raw.begin(), raw.end()); return;
  }
}

// Fills one row and appends the op's value bytes. The order of the appends is the layout of that
// kind, since nothing in the stream marks the fields.
void encode_op(const Op& op, const ContainerID& cid, const EngineArena& arena, Registers& reg, Bytes& values,
               OpRow& row, std::vector<std::tuple<std::uint64_t, std::int32_t, std::int64_t>>& deletes) {
  row.len = static_cast<std::uint32_t>(op.atom_len());
  const auto type = cid.container_type().kind();
  if (const ListOp* l = op.content.as_list()) {
    const auto& var = l->variant();
    if (const auto* ins = std::get_if<ListInsert>(&var)) {
      if (type != ContainerType::Kind::List && type != ContainerType::Kind::MovableList)
        fault("assertion failed: an insert into a container that is not a list");
      row.prop = static_cast<std::int32_t>(ins->pos);
      row.kind = kEncValue;
      std::vector<VornValue> vs;
      // An empty slice skips the arena and is written as an empty list.
      if (ins->slice.len() > 0) vs = arena.get_values(ins->slice.start, ins->slice.end);
      encode_block_value(VornValue::from_list(std::move(vs)), values, reg.keys);
    } else if (const auto* text = std::get_if<ListInsertText>(&var)) {
      row.prop = static_cast<std::int32_t>(text->pos);
      row.kind = kEncString;
      auto chars = text->slice.as_chars();
      if (!kestrane::base::is_valid_utf8(chars)) fault("text that is not UTF-8");
      uleb(values, chars.size());
      values.insert(values.end(), text->slice.bytes().begin(), text->slice.bytes().end());
    } else if (const auto* del = std::get_if<DeleteSpanWithId>(&var)) {
      row.prop = static_cast<std::int32_t>(del->span.pos);
      row.kind = kEncListDelete;
      // A deletion puts nothing in values. Its start id and signed length go to a separate table,
      // in the same order as the deleting rows.
      deletes.emplace_back(reg.peers.register_value(del->id_start.peer), del->id_start.counter, del->span.signed_len);
    } else if (const auto* mv = std::get_if<ListMove>(&var)) {
      row.prop = static_cast<std::int32_t>(mv->to);
      row.kind = kEncListMove;
      uleb(values, mv->from);
      uleb(values, reg.peers.register_value(mv->elem_id.peer));
      uleb(values, mv->elem_id.lamport);
    } else if (const auto* set = std::get_if<ListSet>(&var)) {
      row.prop = 0;
      row.kind = kEncListSet;
      uleb(values, reg.peers.register_value(set->elem_id.peer));
      uleb(values, set->elem_id.lamport);
      encode_block_value(set->value, values, reg.keys);
    } else if (const auto* style = std::get_if<ListStyleStart>(&var)) {
      row.prop = static_cast<std::int32_t>(style->start);
      row.kind = kEncStyleStart;
      // The info byte and length form the prefix that write_stored copies for a stored style
      // start, so the two layouts must change together.
      values.push_back(style->info.data);
      uleb(values, style->end - style->start);
      uleb(values, reg.keys.register_key(style->key));
      encode_block_value(style->value, values, reg.keys);
    } else {
      // Other list content still gets a row, without value bytes, so its length stays counted in
      // the len column.
      row.prop = 0;
      row.kind = kEncNull;
    }
    return;
  }
  if (const MapSet* m = op.content.as_map()) {
    if (type != ContainerType::Kind::Map) fault("assertion `left == right` failed: map content outside a map");
    row.prop = static_cast<std::int32_t>(reg.keys.register_key(m->key));
    // A missing value means the key is removed; the kind alone says so.
    if (m->value) {
      row.kind = kEncValue;
      encode_block_value(*m->value, values, reg.keys);
    } else {
      row.kind = kEncMapDelete;
    }
    return;
  }
  if (const TreeOp* t = op.content.as_tree()) {
    if (type != ContainerType::Kind::Tree) fault("assertion `left == right` failed: tree content outside a tree");
    row.prop = 0;
    row.kind = kEncTreeMove;
    uleb(values, reg.peers.register_value(t->target.peer));
    // Narrowing to 32 bits first keeps a negative counter to five bytes: -1 becomes 4294967295
    // instead of a sign-extended 64-bit number.
    uleb(values, static_cast<std::uint32_t>(t->target.counter));
    if (t->kind == TreeOp::Kind::Delete) {
      // A deletion is written as a move under kDeletedRoot, in the field order used below:
      // position index, flag 0 for a parent that is present, parent peer, parent counter. The
      // position index 0 is a filler, as the pre-pass gathers no position for deletions.
      std::size_t pi = reg.peers.register_value(TreeOp::kDeletedRoot.peer);
      uleb(values, 0);
      values.push_back(0);
      uleb(values, pi);
      uleb(values, static_cast<std::uint32_t>(TreeOp::kDeletedRoot.counter));
      return;
    }
    std::optional<std::size_t> parent_peer;
    if (t->parent) parent_peer = reg.peers.register_value(t->parent->peer);
    uleb(values, reg.position_index(t->position ? *t->position : Bytes{}));
    // 1 means no parent, and then the two parent fields are left out, so a reader needs this flag
    // to find the end of the op.
    values.push_back(t->parent ? 0 : 1);
    if (t->parent) {
      uleb(values, *parent_peer);
      uleb(values, static_cast<std::uint32_t>(t->parent->counter));
    }
    return;
  }
  const FutureContent& f = *op.content.as_future();
  if (const auto* c = std::get_if<FutureCounter>(&f)) {
    row.prop = 0;
    write_counter_delta(c->delta, values, row);
    return;
  }
  const auto& u = std::get<FutureUnknown>(f);
  row.prop = u.prop;
  if (!u.value) fault("an unknown op without its stored value");
  write_stored(*u.value, values, reg, row);
}

}  // namespace

Bytes encode_block(std::span<const Change> changes, const EngineArena& arena) {
  if (changes.empty()) fault("Empty block");
  const PeerID block_peer = changes.front().id.peer;
  Registers reg;
  // Registered first so that the block's own peer gets index 0, where the header decoder looks for
  // it.
  reg.peers.register_value(block_peer);

  // An index is a rank among the sorted positions, so it is unknown until they have been gathered.
  // Skipping deletions and using empty bytes for a missing position must match encode_op, or
  // position_index faults.
  std::set<Bytes> positions;
  for (const Change& c : changes)
    for (const Op& op : c.ops)
      if (const TreeOp* t = op.content.as_tree(); t && t->kind != TreeOp::Kind::Delete)
        positions.insert(t->position ? *t->position : Bytes{});
  reg.positions.assign(positions.begin(), positions.end());

  Bytes values;
  std::vector<OpRow> rows;
  std::vector<std::tuple<std::uint64_t, std::int32_t, std::int64_t>> deletes;
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      auto cid = arena.idx_to_id(op.container);
      if (!cid) fault(kUnwrapNone);
      OpRow row;
      row.container = static_cast<std::uint32_t>(reg.cids.register_value(*cid));
      encode_op(op, *cid, arena, reg, values, row, deletes);
      rows.push_back(row);
    }
  }

  Bytes cids;
  {
    SerialWriter w(cids);
    w.u64(reg.cids.size());
    for (const ContainerID& id : reg.cids.values()) {
      // Counts the fields that follow: root flag, kind, peer index, and key index or counter.
      // decode_block_cids_into refuses a smaller number.
      w.u64(4);
      w.boolean(id.is_root());
      w.u8(id.container_type().is_unknown() ? id.container_type().unknown_code() : id.container_type().to_u8());
      if (id.is_root()) {
        // A root has no peer, and the decoder ignores this 0. Registering the name may add a key,
        // so the key table has to be built after this loop.
        w.u64(0);
        w.i32(static_cast<std::int32_t>(reg.keys.register_key(id.name())));
      } else {
        w.u64(reg.peers.register_value(id.peer()));
        w.i32(id.counter());
      }
    }
  }
  Bytes keys;
  for (const InternalString& k : reg.keys.keys()) {
    uleb(keys, k.size());
    auto b = kestrane::base::as_bytes(k.as_str());
    keys.insert(keys.end(), b.begin(), b.end());
  }
  Bytes pos_bytes;
  if (!reg.positions.empty()) pos_bytes = PositionArena::encode(PositionArena::from_positions(reg.positions));

  Bytes ops;
  {
    DeltaRleEncoder container_col, prop_col;
    AnyRleEncoder<std::uint8_t> kind_col;
    AnyRleEncoder<std::uint32_t> len_col;
    for (const OpRow& r : rows) {
      container_col.push(r.container);
      prop_col.push(r.prop);
      kind_col.push(r.kind);
      len_col.push(r.len);
    }
    Bytes cols[4] = {container_col.finish(), prop_col.finish(), kind_col.finish(), len_col.finish()};
    SerialWriter w(ops);
    w.u64(1);
    write_columnar_table(w, cols);
  }
  Bytes delete_starts;
  // Without deletions the field stays empty instead of holding a table of no rows.
  if (!deletes.empty()) {
    DeltaRleEncoder peer_col, counter_col, len_col;
    for (const auto& [p, c, l] : deletes) {
      peer_col.push(p);
      counter_col.push(c);
      len_col.push(l);
    }
    Bytes cols[3] = {peer_col.finish(), counter_col.finish(), len_col.finish()};
    SerialWriter w(delete_starts);
    w.u64(1);
    write_columnar_table(w, cols);
  }

  // Must follow the op and container steps: it writes out the peer table, and a peer registered
  // later would be missing from it.
  auto [header, change_meta] = encode_change_block_meta(changes, block_peer, reg.peers);

  const Change& first = changes.front();
  const Change& last = changes.back();
  // Holds views of the local buffers above, so it has to be serialized before they go out of
  // scope.
  EncodedBlock b;
  b.counter_start = static_cast<std::uint32_t>(first.id.counter);
  // Runs from the start of the first change to the end of the last. For lengths 3, 4 and 5 it is
  // 12; the header lists just 3 and 4, and the decoder gets the last as 12 - 7 = 5.
  b.counter_len = static_cast<std::uint32_t>(last.ctr_end() - first.id.counter);
  b.lamport_start = first.lamport;
  b.lamport_len = last.lamport_end() - first.lamport;
  b.n_changes = static_cast<std::uint32_t>(changes.size());
  b.header = header;
  b.change_meta = change_meta;
  b.cids = cids;
  b.keys = keys;
  b.positions = pos_bytes;
  b.ops = ops;
  b.delete_id_starts = delete_starts;
  b.values = values;
  Bytes out;
  b.serialize(out);
  return out;
}

// Tells whether the first and second differences of a timestamp fit in 64 bits. For 100, 110, 130
// they are 20 and 20 - 10 = 10. Without prev_prev the earlier difference counts as 0. It matters
// because a refused push into the timestamp column is a fault.
bool timestamp_fits_block(std::optional<std::int64_t> prev_prev, std::int64_t prev, std::int64_t next) {
  std::int64_t d, d_prev = 0, dd;
  if (__builtin_sub_overflow(next, prev, &d)) return false;
  if (prev_prev && __builtin_sub_overflow(prev, *prev_prev, &d_prev)) return false;
  return !__builtin_sub_overflow(d, d_prev, &dd);
}

std::pair<Bytes, Bytes> encode_change_block_meta(std::span<const Change> changes, PeerID block_peer,
                                                 ValueRegister<PeerID>& peers) {
  Bytes lengths;
  BoolRleEncoder dep_on_self;
  AnyRleEncoder<std::uint64_t> dep_counts;
  AnyRleEncoder<std::uint64_t> dep_peers;
  DeltaOfDeltaEncoder dep_counters, lamports, timestamps;
  AnyRleEncoder<std::uint32_t> msg_lens;
  Bytes messages;
  auto must = [](const Columnar<std::monostate>& r) {
    if (!r) fault("a change block column refused a value");
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    // The last change's length and lamport are left out, because the decoder derives them from the
    // block's totals.
    if (i + 1 < changes.size()) {
      uleb(lengths, c.atom_len());
      must(lamports.push(c.lamport));
    }
    must(timestamps.push(c.timestamp));
    // Absent and empty messages both become length 0 and cannot be told apart afterwards.
    if (c.commit_msg && !c.commit_msg->empty()) {
      msg_lens.push(static_cast<std::uint32_t>(c.commit_msg->size()));
      auto b = kestrane::base::as_bytes(*c.commit_msg);
      messages.insert(messages.end(), b.begin(), b.end());
    } else {
      msg_lens.push(0);
    }
    // Sorted, so equal histories encode to equal bytes on every replica.
    bool self = false;
    std::uint64_t others = 0;
    for (ID d : c.deps.sorted_ids()) {
      // A dependency on the block's own peer shrinks to a flag, which the decoder turns back into
      // the op just before the change.
      if (d.peer == block_peer) {
        self = true;
        continue;
      }
      // Dependencies on other peers run on through one pair of columns, and dep_counts splits
      // them: counts 2, 0, 1 give the first two entries to change 0 and the third to change 2.
      dep_peers.push(peers.register_value(d.peer));
      must(dep_counters.push(d.counter));
      ++others;
    }
    dep_on_self.push(self);
    dep_counts.push(others);
  }
  Bytes header;
  header.reserve(15 * changes.size());
  // Written after the loop, which may have added peers. The ids follow in index order, eight bytes
  // each, lowest byte first.
  uleb(header, peers.size());
  for (PeerID p : peers.values())
    for (int k = 0; k < 8; ++k) header.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
  header.insert(header.end(), lengths.begin(), lengths.end());
  // The decoder starts each column where the one before it ended, so this order must match
  // decode_change_block_meta_into.
  for (Bytes col : {dep_on_self.finish(), dep_counts.finish(), dep_peers.finish(), dep_counters.finish(),
                    lamports.finish()})
    header.insert(header.end(), col.begin(), col.end());
  Bytes meta;
  for (Bytes col : {timestamps.finish(), msg_lens.finish()}) meta.insert(meta.end(), col.begin(), col.end());
  meta.insert(meta.end(), messages.begin(), messages.end());
  return {std::move(header), std::move(meta)};
}

}  // namespace vorn
