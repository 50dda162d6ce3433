#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <expected>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/varint.h"
#include "engine/columnar/columnar.h"
#include "engine/columnar/rle.h"
#include "engine/encoding/change_block_codec.h"
#include "engine/oplog/updates_body.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

constexpr PeerID kBlockPeer = 9, kOtherPeer = 4;

struct CodecFixture {
  EngineArena arena;
  ContainerIdx map = arena.register_container(ContainerID::root("m", ContainerType::map()));
  ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::text()));
  ContainerIdx list = arena.register_container(ContainerID::normal(kOtherPeer, 3, ContainerType::list()));
  ContainerIdx mlist = arena.register_container(ContainerID::root("ml", ContainerType::movable_list()));
  ContainerIdx tree = arena.register_container(ContainerID::root("tr", ContainerType::tree()));
  ContainerIdx counter = arena.register_container(ContainerID::root("c", ContainerType::counter()));

  std::vector<Change> changes() {
    std::vector<Change> out;
    Change a;
    a.id = {kBlockPeer, 0};
    a.lamport = 7;
    a.deps = Frontiers::from_ids({ID{kOtherPeer, 3}, ID{11, 0}});
    a.timestamp = 100;
    a.commit_msg = std::make_shared<const std::string>("first");
    Counter c = 0;
    auto push = [&](Change& ch, OpContent content, ContainerIdx idx) {
      Op op{std::move(content), c, idx};
      c += static_cast<Counter>(op.atom_len());
      ch.ops.push(std::move(op));
    };
    push(a, MapSet{InternalString("k"), VornValue::from_str("v")}, map);
    push(a, MapSet{InternalString("gone"), std::nullopt}, map);
    auto s = arena.alloc_str("héllo");
    push(a, ListOp(ListInsertText{s.slice, s.unicode_start, 5, 2}), text);
    push(a, ListOp(DeleteSpanWithId{ID{kOtherPeer, 1}, DeleteSpan{3, -2}}), text);
    push(a, ListOp(ListStyleStart{0, 4, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{2}}), text);
    push(a, ListOp(ListStyleEnd{}), text);
    push(a, ListOp(ListInsert{arena.alloc_values({VornValue::from_i64(1), VornValue::from_double(2.5)}), 0}), list);
    push(a, ListOp(ListMove{1, IdLp{kOtherPeer, 8}, 0}), mlist);
    push(a, ListOp(ListSet{IdLp{kOtherPeer, 8}, VornValue::from_i64(5)}), mlist);
    out.push_back(a);
    Change b;
    b.id = {kBlockPeer, c};
    b.lamport = a.lamport_end();
    b.deps = Frontiers(ID{kBlockPeer, c - 1});
    b.timestamp = 130;
    auto pos = [](std::uint8_t x) { return std::make_shared<const Bytes>(Bytes{x}); };
    push(b, std::shared_ptr<const TreeOp>(new TreeOp{TreeOp::Kind::Create, TreeID{kBlockPeer, c}, std::nullopt, pos(0x62)}), tree);
    push(b, std::shared_ptr<const TreeOp>(new TreeOp{TreeOp::Kind::Move, TreeID{kOtherPeer, 0}, TreeID{kBlockPeer, 9}, pos(0x61)}), tree);
    push(b, std::shared_ptr<const TreeOp>(new TreeOp{TreeOp::Kind::Delete, TreeID{kOtherPeer, 0}, std::nullopt, nullptr}), tree);
    push(b, FutureContent(FutureCounter{3.0}), counter);
    push(b, FutureContent(FutureCounter{0.5}), counter);
    out.push_back(b);
    return out;
  }
};

std::string dump(const std::vector<Change>& cs, const EngineArena& arena) {
  std::string out;
  for (const Change& c : cs) {
    out += fmt::format("{} L{} t{} {} {}\n", to_string(c.id), c.lamport, c.timestamp, debug_string(c.deps),
                       c.commit_msg ? *c.commit_msg : "-");
    for (const Op& op : c.ops) {
      out += fmt::format(" {} {} len {}", op.counter, to_string(*arena.idx_to_id(op.container)), op.atom_len());
      if (const ListOp* l = op.content.as_list()) {
        if (auto* t = l->get<ListInsertText>()) out += fmt::format(" text {} at {}", t->slice.as_chars(), t->pos);
        if (auto* i = l->get<ListInsert>())
          for (auto& v : arena.get_values(i->slice.start, i->slice.end)) out += " " + debug_string(v);
        if (auto* d = l->get<DeleteSpanWithId>())
          out += fmt::format(" del {} {} {}", to_string(d->id_start), d->span.pos, d->span.signed_len);
        if (auto* m = l->get<ListMove>()) out += fmt::format(" move {} {} {}", m->from, to_string(m->elem_id), m->to);
        if (auto* s = l->get<ListSet>()) out += fmt::format(" lset {} {}", to_string(s->elem_id), debug_string(s->value));
        if (auto* s = l->get<ListStyleStart>())
          out += fmt::format(" style {}..{} {} {} {}", s->start, s->end, s->key.as_str(), debug_string(s->value), s->info.data);
        if (l->get<ListStyleEnd>()) out += " style end";
      } else if (const MapSet* m = op.content.as_map()) {
        out += fmt::format(" set {} {}", m->key.as_str(), m->value ? debug_string(*m->value) : "-");
      } else if (const TreeOp* t = op.content.as_tree()) {
        out += fmt::format(" tree {} {}@{} parent {} pos {}", static_cast<int>(t->kind), t->target.counter,
                           t->target.peer, t->parent ? fmt::format("{}@{}", t->parent->counter, t->parent->peer) : "-",
                           t->position ? debug_string(*t->position) : "-");
      } else if (const auto* f = op.content.as_future()) {
        if (const auto* k = std::get_if<FutureCounter>(f)) {
          out += fmt::format(" counter {}", k->delta);
        } else if (const auto* u = std::get_if<FutureUnknown>(f)) {
          out += fmt::format(" unknown {} kind {} raw {}", u->prop, u->value->kind, kestrane::base::to_hex(u->value->raw));
        }
      }
      out += "\n";
    }
  }
  return out;
}

TEST(ChangeBlockCodec, RoundTripsEveryOpKind) {
  CodecFixture f;
  auto changes = f.changes();
  Bytes bytes = encode_block(changes, f.arena);
  EngineArena fresh;
  auto back = decode_change_block(bytes, nullptr, fresh);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(dump(*back, fresh), dump(changes, f.arena));
  // The child container the list insert's container hangs under is known,
  // the created tree node's map registered under the tree.
  auto node_map = fresh.id_to_idx(ContainerID::normal(kBlockPeer, 15, ContainerType::map()));
  ASSERT_TRUE(node_map.has_value());
  EXPECT_EQ(fresh.get_parent(*node_map), fresh.id_to_idx(ContainerID::root("tr", ContainerType::tree())));
  // Encoding what was decoded gives the same bytes.
  EXPECT_EQ(encode_block(*back, fresh), bytes);
  auto header = decode_block_header(bytes);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ((*header)->counters, (std::vector<Counter>{0, 15, 20}));
}

// Rewrites one field of an encoded block.
Bytes with(const Bytes& block, auto edit) {
  auto b = EncodedBlock::deserialize(block);
  EXPECT_TRUE(b.has_value());
  EncodedBlock e = *b;
  Bytes storage[8];
  edit(e, storage);
  Bytes out;
  e.serialize(out);
  return out;
}

Bytes one_change_block(EngineArena& arena, const std::vector<std::uint32_t>& row_lens, std::uint32_t counter_len) {
  // A text block whose op rows claim the given lengths for a two-char insert.
  ContainerIdx t = arena.register_container(ContainerID::root("t", ContainerType::text()));
  Change c;
  c.id = {kBlockPeer, 0};
  auto s = arena.alloc_str("ab");
  c.ops.push(Op{ListOp(ListInsertText{s.slice, 0, 2, 0}), 0, t});
  Bytes good = encode_block(std::vector<Change>{c}, arena);
  return with(good, [&](EncodedBlock& e, Bytes* st) {
    e.counter_len = counter_len;
    e.lamport_len = counter_len;
    DeltaRleEncoder cont, prop;
    AnyRleEncoder<std::uint8_t> kind;
    AnyRleEncoder<std::uint32_t> len;
    Bytes values;
    for (std::uint32_t l : row_lens) {
      cont.push(0);
      prop.push(0);
      kind.push(5);
      len.push(l);
      values.push_back(2);
      values.push_back('a');
      values.push_back('b');
    }
    Bytes cols[4] = {cont.finish(), prop.finish(), kind.finish(), len.finish()};
    SerialWriter w(st[0]);
    w.u64(1);
    write_columnar_table(w, cols);
    e.ops = st[0];
    st[1] = values;
    e.values = st[1];
  });
}

TEST(ChangeBlockCodec, RefusesRowsThatDisagreeWithTheirContent) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    std::uint32_t counter_len;
    bool ok;
  } cases[] = {
      {"consistent", {2}, 2, true},
      {"row shorter than its text", {1}, 1, false},
      {"row longer than its text", {3}, 3, false},
      {"ops beyond the change", {2, 2}, 2, false},
      {"ops short of the change", {2}, 4, false},
  };
  for (const auto& c : cases) {
    EngineArena arena;
    Bytes block = one_change_block(arena, c.rows, c.counter_len);
    EngineArena fresh;
    auto r = decode_change_block(block, nullptr, fresh);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().is<VornError::DecodeDataCorruptionError>()) << c.name << r.error().display();
    }
  }
}

TEST(ChangeBlockCodec, HeaderErrors) {
  CodecFixture f;
  Bytes good = encode_block(f.changes(), f.arena);
  struct Case {
    const char* name;
    Bytes block;
    std::string error;
  } cases[] = {
      {"no changes", with(good, [](EncodedBlock& e, Bytes*) { e.n_changes = 0; }),
       "Decode error: (Decode block error: empty change block)"},
      {"no peers", with(good, [](EncodedBlock& e, Bytes* s) { s[0] = {0}; e.header = s[0]; }),
       "Decode error: (Decode block error: invalid peer table)"},
      {"short peer table", with(good, [](EncodedBlock& e, Bytes* s) { s[0] = Bytes(16, 0); s[0][0] = 2; e.header = s[0]; }),
       "Decode error: (Decode block error: invalid peer table)"},
      // counter_len below the first change's length makes the last negative
      {"negative change length", with(good, [](EncodedBlock& e, Bytes*) { e.counter_len = 3; }),
       "Decode error: The data is either corrupted or originates from an older version that is incompatible due to a breaking change."},
      // the second change's lamport one below the end of the first
      {"lamport going back", with(good, [](EncodedBlock& e, Bytes*) { e.lamport_len -= 1; }),
       "Decode error: (Decode block error: invalid lamport)"},
  };
  for (const auto& c : cases) {
    auto h = decode_block_header(c.block);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().display(), c.error) << c.name;
  }
  EngineArena arena;
  auto empty = decode_change_block({}, nullptr, arena);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().display().starts_with("Decode error: (Decode block error "));
}

TEST(ChangeBlockCodec, RefusesAnOwnPeerDependencyThatIsNotThePredecessor) {
  EngineArena arena;
  ContainerIdx m = arena.register_container(ContainerID::root("m", ContainerType::map()));
  std::vector<Change> cs(2);
  for (int i = 0; i < 2; ++i) {
    cs[i].id = {kBlockPeer, i};
    cs[i].lamport = static_cast<Lamport>(i);
    cs[i].timestamp = i;
    cs[i].ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(i)}, i, m});
  }
  cs[1].deps = Frontiers(ID{kBlockPeer, 0});
  Bytes good = encode_block(cs, arena);
  // Rewrite the second change's self flag into a listed dependency on (kBlockPeer, 5).
  ValueRegister<PeerID> peers;
  peers.register_value(kBlockPeer);
  cs[1].deps = Frontiers::from_ids({ID{kOtherPeer, 0}});
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  Bytes header = encode_change_block_meta(cs, kBlockPeer, peers).first;
  Bytes bad = with(good, [&](EncodedBlock& e, Bytes* s) {
    // peers [kBlockPeer, kOtherPeer]: point the dependency's peer index at the block's peer
    s[0] = header;
    std::size_t peer_table_end = 1 + 16 + 1;  // count, two peers, one length
    (void)peer_table_end;
    BoolRleEncoder self;
    self.push(false);
    self.push(false);
    AnyRleEncoder<std::uint64_t> counts;
    counts.push(0);
    counts.push(1);
    AnyRleEncoder<std::uint64_t> dep_peers;
    dep_peers.push(0);
    DeltaOfDeltaEncoder dep_ctrs, lamports;
    (void)dep_ctrs.push(5);
    (void)lamports.push(0);
    Bytes h;
    kestrane::base::write_uvarint(h, 1);
    for (int k = 0; k < 8; ++k) h.push_back(static_cast<std::uint8_t>(kBlockPeer >> (8 * k)));
    kestrane::base::write_uvarint(h, 1);
    for (Bytes col : {self.finish(), counts.finish(), dep_peers.finish(), dep_ctrs.finish(), lamports.finish()})
      h.insert(h.end(), col.begin(), col.end());
    s[0] = h;
    e.header = s[0];
  });
  auto r = decode_block_header(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<VornError::DecodeDataCorruptionError>()) << r.error().display();
}

// One change at counter 0 whose header lists a dependency no op can be:
// its own peer's op -1, or another peer's counter past the signed range.
TEST(ChangeBlockCodec, RefusesADependencyBeforeCounterZero) {
  EngineArena arena;
  ContainerIdx m = arena.register_container(ContainerID::root("m", ContainerType::map()));
  std::vector<Change> cs(1);
  cs[0].id = {kBlockPeer, 0};
  cs[0].ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(1)}, 0, m});
  const Bytes good = encode_block(cs, arena);
  struct Case {
    const char* name;
    bool self;
    std::int64_t other_counter;  // -1: no other dependency
    std::string error;
  } cases[] = {
      {"another peer's op", false, 0x7FFFFFFF, ""},
      {"own peer's op -1", true, -1, "Decode error: (Decode block error: invalid self dependency)"},
      {"another peer's counter 2^31", false, 0x80000000, "Decode error: (Decode block error: invalid deps)"},
      {"another peer's counter 2^32-1", false, 0xFFFFFFFF, "Decode error: (Decode block error: invalid deps)"},
  };
  for (const auto& c : cases) {
    Bytes bad = with(good, [&](EncodedBlock& e, Bytes* s) {
      BoolRleEncoder self;
      self.push(c.self);
      AnyRleEncoder<std::uint64_t> counts;
      counts.push(c.other_counter >= 0 ? 1 : 0);
      AnyRleEncoder<std::uint64_t> dep_peers;
      DeltaOfDeltaEncoder dep_ctrs, lamports;
      if (c.other_counter >= 0) {
        dep_peers.push(1);
        (void)dep_ctrs.push(c.other_counter);
      }
      Bytes h;
      kestrane::base::write_uvarint(h, 2);
      for (PeerID p : {kBlockPeer, kOtherPeer})
        for (int k = 0; k < 8; ++k) h.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
      for (Bytes col : {self.finish(), counts.finish(), dep_peers.finish(), dep_ctrs.finish(), lamports.finish()})
        h.insert(h.end(), col.begin(), col.end());
      s[0] = h;
      e.header = s[0];
    });
    auto r = decode_block_header(bad);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

// What a decode gives, and what it left in its arena.
std::string decode_outcome(const std::expected<std::vector<Change>, VornError>& r, const EngineArena& arena) {
  std::string out = r ? dump(*r, arena) : "error: " + r.error().display();
  return out + fmt::format("arena: {} containers, {} chars, {} values", arena.container_count(), arena.str_unicode_len(),
                           arena.value_count());
}

// A form decoded by the general decoder and by the one under test, which
// must give the same outcome and leave the same arena; the general
// decoder's result and arena, for checks of more.
struct GeneralDecode {
  EngineArena arena;
  std::expected<std::vector<Change>, VornError> changes;
};

GeneralDecode expect_decodes_as_general(const Bytes& form, const std::string& label) {
  GeneralDecode general{EngineArena{}, std::vector<Change>{}};
  EngineArena arena_under_test;
  general.changes = decode_change_block_general(form, nullptr, general.arena);
  auto under_test = decode_change_block(form, nullptr, arena_under_test);
  EXPECT_EQ(decode_outcome(under_test, arena_under_test), decode_outcome(general.changes, general.arena)) << label;
  return general;
}

// A block, then the same block damaged one byte or one field at a time.
std::vector<Bytes> block_and_damaged_forms(const Bytes& block) {
  std::vector<Bytes> out{block};
  for (std::size_t i = 0; i < block.size(); ++i) {
    const std::uint8_t b = block[i];
    for (std::uint8_t v : {std::uint8_t(0x00), std::uint8_t(0x01), std::uint8_t(0x02), std::uint8_t(0x7F),
                           std::uint8_t(0x80), std::uint8_t(0xFF), std::uint8_t(b ^ 0x01), std::uint8_t(b + 1),
                           std::uint8_t(b - 1), std::uint8_t(b ^ 0x80)}) {
      if (v == b) continue;
      Bytes d = block;
      d[i] = v;
      out.push_back(std::move(d));
    }
    out.push_back(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(i)));
  }
  // Each field one byte short, one byte longer, and emptied.
  for (int field = 0; field < 8; ++field) {
    for (int form = 0; form < 4; ++form) {
      out.push_back(with(block, [&](EncodedBlock& e, Bytes* st) {
        kestrane::base::ByteView* fields[] = {&e.header, &e.change_meta, &e.cids, &e.keys, &e.positions, &e.ops, &e.delete_id_starts, &e.values};
        kestrane::base::ByteView& f = *fields[field];
        st[0].assign(f.begin(), f.end());
        if (form == 0 && !st[0].empty()) st[0].pop_back();
        if (form == 1) st[0].push_back(0x00);
        if (form == 2) st[0].push_back(0x01);
        if (form == 3) st[0].clear();
        f = st[0];
      }));
    }
  }
  return out;
}

TEST(ChangeBlockCodec, OneChangeTextBlocksReadInOnePassAsTheGeneralDecoderReadsThem) {
  struct Case {
    const char* name;
    ID id;
    Lamport lamport;
    std::vector<ID> deps;
    std::int64_t timestamp;
    // one op each: text inserted at pos, or a span deleted when text is empty
    std::vector<std::string> texts;
    std::int64_t pos;
    std::int64_t del_len;
    ID del_start;
    bool child_text = false, with_message = false, map_op = false, list_op = false, two_changes = false;
    bool quick;
  } cases[] = {
      {"first insert, no deps", {kBlockPeer, 0}, 0, {}, 0, {"a"}, 0, 0, {}, false, false, false, false, false, true},
      {"multibyte insert after its own change", {kBlockPeer, 300}, 700, {{kBlockPeer, 299}}, 1'700'000'000, {"h\xC3\xA9llo\xE2\x86\x92"},
       5000, 0, {}, false, false, false, false, false, true},
      {"insert beside another peer", {kBlockPeer, 3}, 90, {{kOtherPeer, 77}}, -5, {"xyz"}, 2, 0, {}, false, false, false, false, false, true},
      {"insert after both peers", {kBlockPeer, 300}, 1'000'000, {{kBlockPeer, 299}, {kOtherPeer, 3'000'000}}, 12, {"q"}, 70'000, 0, {},
       false, false, false, false, false, true},
      {"forward delete of another peer's text", {kBlockPeer, 5}, 6, {{kOtherPeer, 20}}, 3, {}, 3, 4, {kOtherPeer, 10}, false, false,
       false, false, false, true},
      {"backspaces over its own text", {kBlockPeer, 40}, 41, {{kBlockPeer, 39}}, 3, {}, 7, -3, {kBlockPeer, 5}, false, false, false,
       false, false, true},
      {"insert into a child text", {kBlockPeer, 1}, 1, {{kBlockPeer, 0}}, 0, {"c"}, 0, 0, {}, true, false, false, false, false, true},
      {"a commit message", {kBlockPeer, 1}, 1, {{kBlockPeer, 0}}, 0, {"c"}, 0, 0, {}, false, true, false, false, false, false},
      {"two ops", {kBlockPeer, 0}, 0, {}, 0, {"ab", "c"}, 0, 0, {}, false, false, false, false, false, true},
      {"two changes", {kBlockPeer, 0}, 0, {}, 0, {"a"}, 0, 0, {}, false, false, false, false, true, false},
      {"two other peers' deps", {kBlockPeer, 0}, 9, {{kOtherPeer, 3}, {11, 8}}, 0, {"a"}, 0, 0, {}, false, false, false, false, false,
       false},
      {"a map op", {kBlockPeer, 0}, 0, {}, 0, {}, 0, 0, {}, false, false, true, false, false, false},
      {"a list delete", {kBlockPeer, 0}, 0, {}, 0, {}, 0, 2, {kOtherPeer, 0}, false, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    EngineArena arena;
    ContainerIdx text = arena.register_container(c.child_text ? ContainerID::normal(kOtherPeer, 3, ContainerType::text())
                                                              : ContainerID::root("t", ContainerType::text()));
    ContainerIdx list = arena.register_container(ContainerID::root("l", ContainerType::list()));
    ContainerIdx map = arena.register_container(ContainerID::root("m", ContainerType::map()));
    std::vector<Change> changes(1);
    Change& ch = changes[0];
    ch.id = c.id;
    ch.lamport = c.lamport;
    ch.deps = Frontiers::from_ids(c.deps);
    ch.timestamp = c.timestamp;
    if (c.with_message) ch.commit_msg = std::make_shared<const std::string>("note");
    Counter at = c.id.counter;
    auto push = [&](Change& into, OpContent content, ContainerIdx idx) {
      Op op{std::move(content), at, idx};
      at += static_cast<Counter>(op.atom_len());
      into.ops.push(std::move(op));
    };
    if (c.map_op) {
      push(ch, MapSet{InternalString("k"), VornValue::from_i64(1)}, map);
    } else if (c.del_len != 0) {
      push(ch, ListOp(DeleteSpanWithId{c.del_start, DeleteSpan{c.pos, c.del_len}}), c.list_op ? list : text);
    } else {
      std::int64_t pos = c.pos;
      for (const std::string& t : c.texts) {
        auto s = arena.alloc_str(t);
        push(ch, ListOp(ListInsertText{s.slice, s.unicode_start, s.unicode_end - s.unicode_start, static_cast<std::uint32_t>(pos)}),
             text);
        pos += s.unicode_end - s.unicode_start + 1;  // apart, so the two do not merge
      }
    }
    if (c.two_changes) {
      Change next;
      next.id = {c.id.peer, at};
      next.lamport = ch.lamport_end();
      next.deps = Frontiers(ID{c.id.peer, at - 1});
      next.timestamp = c.timestamp + 1'000;
      auto s = arena.alloc_str("z");
      push(next, ListOp(ListInsertText{s.slice, s.unicode_start, 1, 0}), text);
      changes.push_back(std::move(next));
    }
    Bytes block = encode_block(changes, arena);
    {
      EngineArena fresh;
      auto parsed = EncodedBlock::deserialize(block);
      ASSERT_TRUE(parsed.has_value()) << c.name;
      auto quick = decode_one_text_change(*parsed, fresh);
      ASSERT_EQ(quick.has_value(), c.quick) << c.name;
      if (quick) {
        EXPECT_EQ(dump(*quick, fresh), dump(changes, arena)) << c.name;
      }
    }
    std::size_t quick_reads = 0;
    for (const Bytes& form : block_and_damaged_forms(block)) {
      const GeneralDecode general =
          expect_decodes_as_general(form, fmt::format("{}: {}", c.name, kestrane::base::to_hex(form)));
      if (::testing::Test::HasFailure()) return;
      EngineArena declined;
      if (auto parsed = EncodedBlock::deserialize(form)) {
        if (decode_one_text_change(*parsed, declined)) {
          ++quick_reads;
          ASSERT_TRUE(general.changes.has_value()) << c.name << ": " << kestrane::base::to_hex(form);
        } else {
          // Declined before the arena was touched.
          EXPECT_TRUE(declined.is_empty() && declined.container_count() == 0) << c.name << ": " << kestrane::base::to_hex(form);
        }
      }
    }
    // Some damage leaves a block the one-pass read still takes, as the
    // general decoder does (another text, another position).
    if (c.quick) {
      EXPECT_GT(quick_reads, 1u) << c.name;
    }
  }
}

// A change of a few edits to one text, inserts and deletions mixed, reads
// in one pass as the general decoder reads it, damaged or not; more edits
// than the one-pass read takes, or an edit of another container, go to the
// general decoder.
TEST(ChangeBlockCodec, TextChangesOfAFewEditsReadInOnePassAsTheGeneralDecoderReadsThem) {
  struct Edit {
    std::string text;  // inserted at pos, or a span deleted when empty
    std::int64_t pos;
    std::int64_t del_len = 0;
    ID del_start{};
    bool in_map = false;
  };
  const struct Case {
    const char* name;
    std::vector<Edit> edits;
    bool quick;
  } cases[] = {
      {"a typo and its backspace", {{"abc", 4}, {"", 6, -1, {kBlockPeer, 12}}}, true},
      {"a deletion, then text in its place", {{"", 2, 3, {kOtherPeer, 7}}, {"x\xC3\xA9", 2}}, true},
      {"deletions of two peers' text", {{"", 9, -2, {kOtherPeer, 40}}, {"", 1, 1, {kBlockPeer, 3}}}, true},
      {"four edits, equal kinds apart",
       {{"a", 0}, {"b", 5}, {"", 200, 1, {kOtherPeer, 300}}, {"", 150, 1, {kOtherPeer, 301}}}, true},
      {"four edits far apart", {{"\xE2\x86\x92", 70'000}, {"", 3, -4, {kOtherPeer, 9}}, {"zz", 0}, {"", 1, 2, {kBlockPeer, 0}}},
       true},
      {"five edits", {{"a", 0}, {"b", 2}, {"c", 4}, {"d", 6}, {"e", 8}}, false},
      {"a text edit and a map edit", {{"a", 0}, {"", 0, 0, {}, true}}, false},
  };
  for (const Case& c : cases) {
    EngineArena arena;
    ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::text()));
    ContainerIdx map = arena.register_container(ContainerID::root("m", ContainerType::map()));
    Change ch;
    ch.id = {kBlockPeer, 20};
    ch.lamport = 33;
    ch.deps = Frontiers::from_ids({ID{kBlockPeer, 19}, ID{kOtherPeer, 500}});
    ch.timestamp = 1'000;
    Counter at = ch.id.counter;
    for (const Edit& e : c.edits) {
      Op op{ListOp(ListStyleEnd{}), at, text};
      if (e.in_map) {
        op = Op{MapSet{InternalString("k"), VornValue::from_i64(1)}, at, map};
      } else if (e.text.empty()) {
        op.content = ListOp(DeleteSpanWithId{e.del_start, DeleteSpan{static_cast<std::int32_t>(e.pos), e.del_len}});
      } else {
        auto s = arena.alloc_str(e.text);
        op.content = ListOp(ListInsertText{s.slice, s.unicode_start, s.unicode_end - s.unicode_start,
                                           static_cast<std::uint32_t>(e.pos)});
      }
      at += static_cast<Counter>(op.atom_len());
      ch.ops.push(std::move(op));
    }
    ASSERT_EQ(ch.ops.size(), c.edits.size()) << c.name;
    const Bytes block = encode_block(std::span<const Change>(&ch, 1), arena);
    {
      EngineArena fresh;
      auto quick = decode_one_text_change(*EncodedBlock::deserialize(block), fresh);
      ASSERT_EQ(quick.has_value(), c.quick) << c.name;
      if (quick) {
        EXPECT_EQ(dump(*quick, fresh), dump(std::vector<Change>{ch}, arena)) << c.name;
      }
    }
    for (const Bytes& form : block_and_damaged_forms(block)) {
      const GeneralDecode general =
          expect_decodes_as_general(form, fmt::format("{}: {}", c.name, kestrane::base::to_hex(form)));
      if (::testing::Test::HasFailure()) return;
      EngineArena declined;
      auto parsed = EncodedBlock::deserialize(form);
      if (parsed && !decode_one_text_change(*parsed, declined)) {
        // Declined before the arena was touched.
        EXPECT_TRUE(declined.is_empty() && declined.container_count() == 0) << c.name << ": " << kestrane::base::to_hex(form);
      }
    }
  }
}

// The outer record as the serial reader alone reads it.
Serial<EncodedBlock> record_by_serial_reader(kestrane::base::ByteView bytes) {
  SerialReader r(bytes);
  EncodedBlock b;
  for (std::uint32_t* f : {&b.counter_start, &b.counter_len, &b.lamport_start, &b.lamport_len, &b.n_changes}) {
    auto v = r.u32();
    if (!v) return std::unexpected(v.error());
    *f = *v;
  }
  for (kestrane::base::ByteView* f :
       {&b.header, &b.change_meta, &b.cids, &b.keys, &b.positions, &b.ops, &b.delete_id_starts, &b.values}) {
    auto v = r.bytes();
    if (!v) return std::unexpected(v.error());
    *f = *v;
  }
  return b;
}

// A number in LEB128 stretched to `width` bytes, the longer forms included.
void push_leb_of_width(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i + 1 < width; ++i) out.push_back(static_cast<std::uint8_t>(((v >> (7 * i)) & 0x7F) | 0x80));
  out.push_back(static_cast<std::uint8_t>(width > 9 ? (v >> 63) : (v >> (7 * (width - 1))) & 0x7F));
}

// The record's numbers and field lengths one at a time in each width from
// one to eleven bytes, with values past a u32 and lengths past the end,
// and the record cut at each byte: the in-place read gives what the serial
// reader gives, fields and errors alike.
TEST(ChangeBlockCodec, BlockRecordsReadAsTheSerialReaderReadsThem) {
  CodecFixture f;
  const Bytes block = encode_block(f.changes(), f.arena);
  auto parts = record_by_serial_reader(block);
  ASSERT_TRUE(parts.has_value());
  const std::uint64_t numbers[5] = {parts->counter_start, parts->counter_len, parts->lamport_start, parts->lamport_len,
                                    parts->n_changes};
  const kestrane::base::ByteView fields[8] = {parts->header, parts->change_meta, parts->cids, parts->keys,
                                              parts->positions, parts->ops, parts->delete_id_starts, parts->values};
  std::vector<Bytes> forms{block};
  for (std::size_t item = 0; item < 13; ++item) {
    const std::uint64_t natural = item < 5 ? numbers[item] : fields[item - 5].size();
    for (std::uint64_t value : {natural, natural + 1, std::uint64_t{0xFFFF'FFFF}, std::uint64_t{0x1'0000'0000}}) {
      for (std::size_t width = 1; width <= 11; ++width) {
        if (width < 10 && value >> (7 * width) != 0) continue;
        Bytes out;
        for (std::size_t i = 0; i < 13; ++i) {
          const std::uint64_t v = i == item ? value : i < 5 ? numbers[i] : fields[i - 5].size();
          push_leb_of_width(out, v, i == item ? width : 1 + (v >= 0x80) + (v >= 0x4000));
          if (i >= 5) out.insert(out.end(), fields[i - 5].begin(), fields[i - 5].end());
        }
        forms.push_back(std::move(out));
      }
    }
  }
  for (std::size_t n = 0; n < block.size(); ++n) forms.emplace_back(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  for (const Bytes& form : forms) {
    auto got = EncodedBlock::deserialize(form);
    auto want = record_by_serial_reader(form);
    ASSERT_EQ(got.has_value(), want.has_value()) << kestrane::base::to_hex(form);
    if (!want) {
      EXPECT_EQ(got.error().display(), want.error().display()) << kestrane::base::to_hex(form);
      continue;
    }
    EXPECT_EQ(std::tie(got->counter_start, got->counter_len, got->lamport_start, got->lamport_len, got->n_changes),
              std::tie(want->counter_start, want->counter_len, want->lamport_start, want->lamport_len, want->n_changes))
        << kestrane::base::to_hex(form);
    const kestrane::base::ByteView got_fields[8] = {got->header, got->change_meta, got->cids, got->keys,
                                                    got->positions, got->ops, got->delete_id_starts, got->values};
    const kestrane::base::ByteView want_fields[8] = {want->header, want->change_meta, want->cids, want->keys,
                                                     want->positions, want->ops, want->delete_id_starts, want->values};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(got_fields[i].data(), want_fields[i].data()) << i << ": " << kestrane::base::to_hex(form);
      EXPECT_EQ(got_fields[i].size(), want_fields[i].size()) << i << ": " << kestrane::base::to_hex(form);
    }
  }
}

// One change `id` inserting "x" at `pos` into `text`, its op at the change's
// counter.
Change one_letter_change(EngineArena& arena, ID id, Lamport lamport, const ContainerID& text, std::uint32_t pos = 0,
                         const std::vector<ID>& deps = {}, std::int64_t timestamp = 0) {
  Change ch;
  ch.id = id;
  ch.lamport = lamport;
  ch.deps = Frontiers::from_ids(deps);
  ch.timestamp = timestamp;
  auto s = arena.alloc_str("x");
  ch.ops.push(Op{ListOp(ListInsertText{s.slice, s.unicode_start, 1, pos}), id.counter, arena.register_container(text)});
  return ch;
}

// Blocks read one after another, each naming its text in table bytes that
// may repeat the block before's: a repeat names the same container only
// where the bytes say all of it (a child's creator is a peer of the block's
// own table).
TEST(ChangeBlockCodec, OneChangeTextBlocksInARowNameTheContainerTheirOwnTablesName) {
  struct Step {
    PeerID peer;
    ContainerID text;
  };
  const ContainerID root_t = ContainerID::root("t", ContainerType::text());
  const ContainerID root_long = ContainerID::root("a text named at length", ContainerType::text());
  // Its key table longer than what the read keeps of the block before.
  const ContainerID root_longer = ContainerID::root(std::string(70, 'n'), ContainerType::text());
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one root text, again and again", {{kBlockPeer, root_t}, {kOtherPeer, root_t}, {kBlockPeer, root_t}}},
      {"a long root name, twice", {{kBlockPeer, root_long}, {kBlockPeer, root_long}}},
      // Key tables of one length that differ in their last byte only.
      {"two names of five bytes", {{kBlockPeer, ContainerID::root("texta", ContainerType::text())}, {kBlockPeer, ContainerID::root("textb", ContainerType::text())}}},
      {"two names of ten bytes", {{kBlockPeer, ContainerID::root("chapter-01", ContainerType::text())}, {kBlockPeer, ContainerID::root("chapter-02", ContainerType::text())}}},
      {"a longer root name between two", {{kBlockPeer, root_t}, {kBlockPeer, root_longer}, {kBlockPeer, root_longer}, {kBlockPeer, root_t}}},
      {"one root, another, the first again", {{kBlockPeer, root_t}, {kBlockPeer, ContainerID::root("u", ContainerType::text())}, {kBlockPeer, root_t}}},
      // The same cids bytes: creator at peer index 1, counter 3.
      {"children of two creators, one table slot",
       {{kBlockPeer, ContainerID::normal(kOtherPeer, 3, ContainerType::text())},
        {kBlockPeer, ContainerID::normal(11, 3, ContainerType::text())},
        {kBlockPeer, ContainerID::normal(kOtherPeer, 3, ContainerType::text())}}},
      {"a child, then a root", {{kBlockPeer, ContainerID::normal(kOtherPeer, 3, ContainerType::text())}, {kBlockPeer, root_t}}},
  };
  for (const Case& c : cases) {
    EngineArena under_test, general;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EngineArena source;
      const Change ch = one_letter_change(source, {step.peer, static_cast<Counter>(i)}, static_cast<Lamport>(i), step.text);
      const Bytes block = encode_block(std::span<const Change>(&ch, 1), source);
      ASSERT_TRUE(EncodedBlock::deserialize(block).has_value()) << c.name;
      {
        EngineArena probe;
        ASSERT_TRUE(decode_one_text_change(*EncodedBlock::deserialize(block), probe).has_value()) << c.name << " step " << i;
      }
      auto quick = decode_change_block(block, nullptr, under_test);
      auto slow = decode_change_block_general(block, nullptr, general);
      ASSERT_TRUE(quick.has_value()) << c.name << " step " << i;
      EXPECT_EQ(decode_outcome(quick, under_test), decode_outcome(slow, general)) << c.name << " step " << i;
      EXPECT_EQ(*under_test.idx_to_id(quick->front().ops.begin()->container), step.text) << c.name << " step " << i;
    }
  }
}

// What a block read by both decoders is: one the one-pass read must take
// and read back as the change; one damaged, where the two need only agree;
// or either, read back as the change when the general decoder takes it.
enum class BlockIs { Good, Damaged, Either };

// `block`, the encoding of `ch`, read by the one-pass read and by the general
// decoder alike. The one-pass read reads it from a buffer overwritten once
// read, and kept so that the next block's is another: what a later read
// needs of this block it must have kept.
void expect_read_as_general(const Bytes& block, const Change& ch, const EngineArena& source, EngineArena& under_test,
                            EngineArena& general, std::deque<Bytes>& read_buffers, BlockIs is,
                            const std::string& where) {
  read_buffers.push_back(block);
  Bytes& read_from = read_buffers.back();
  auto quick = decode_change_block(read_from, nullptr, under_test);
  std::fill(read_from.begin(), read_from.end(), std::uint8_t{0xEE});
  auto slow = decode_change_block_general(block, nullptr, general);
  ASSERT_EQ(decode_outcome(quick, under_test), decode_outcome(slow, general)) << where;
  if (is == BlockIs::Good) {
    ASSERT_TRUE(quick.has_value()) << where;
  }
  if (is == BlockIs::Good || (is == BlockIs::Either && slow)) {
    EXPECT_EQ(dump(*quick, under_test), dump(std::vector<Change>{ch}, source)) << where;
  }
}

// Blocks read one after another whose headers and timestamps repeat the
// block before's, or differ from it in one dependency or one byte: each
// reads as the general decoder reads it, whichever blocks came before.
TEST(ChangeBlockCodec, OneChangeTextBlocksInARowReadTheirHeadersAsTheGeneralDecoderDoes) {
  struct Step {
    Counter counter;
    std::vector<ID> deps;
    std::int64_t timestamp = 0;
    bool damaged = false;  // the header's last byte changed
    const char* text = "t";
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"its own predecessor, again and again", {{5, {{kBlockPeer, 4}}}, {6, {{kBlockPeer, 5}}}, {7, {{kBlockPeer, 6}}}}},
      {"another peer's change between two of its own",
       {{5, {{kBlockPeer, 4}}}, {6, {{kBlockPeer, 5}, {kOtherPeer, 9}}}, {7, {{kBlockPeer, 6}}}, {8, {{kBlockPeer, 7}}}}},
      {"another peer's change twice", {{5, {{kOtherPeer, 9}}}, {6, {{kBlockPeer, 5}, {kOtherPeer, 10}}}, {7, {{kBlockPeer, 6}}}}},
      {"no dependency, then its own", {{0, {}}, {1, {{kBlockPeer, 0}}}, {0, {}}}},
      {"a timestamp that changes", {{5, {{kBlockPeer, 4}}, 10}, {6, {{kBlockPeer, 5}}, 11}, {7, {{kBlockPeer, 6}}, 11}}},
      {"another peer's change and another text between two of its own",
       {{5, {{kBlockPeer, 4}}}, {6, {{kBlockPeer, 5}, {kOtherPeer, 9}}, 0, false, "u"}, {7, {{kBlockPeer, 6}}},
        {8, {{kBlockPeer, 7}, {kOtherPeer, 10}}, 0, false, "t"}}},
      {"a damaged header between two good ones",
       {{5, {{kBlockPeer, 4}}}, {6, {{kBlockPeer, 5}}, 0, true}, {7, {{kBlockPeer, 6}}}, {8, {{kBlockPeer, 7}}, 0, true}}},
  };
  for (const Case& c : cases) {
    EngineArena under_test, general;
    std::deque<Bytes> read_buffers;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EngineArena source;
      const Change ch = one_letter_change(source, {kBlockPeer, step.counter}, static_cast<Lamport>(step.counter + 3),
                                          ContainerID::root(step.text, ContainerType::text()), 0, step.deps,
                                          step.timestamp);
      Bytes block = encode_block(std::span<const Change>(&ch, 1), source);
      if (step.damaged) {
        block = with(block, [](EncodedBlock& e, Bytes* st) {
          st[0].assign(e.header.begin(), e.header.end());
          st[0].back() ^= 0x01;
          e.header = st[0];
        });
      }
      expect_read_as_general(block, ch, source, under_test, general, read_buffers,
                             step.damaged ? BlockIs::Damaged : BlockIs::Good,
                             std::string(c.name) + " step " + std::to_string(i));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Blocks that each depend on another peer's change, at counters that
// change from block to block, in LEB128 forms of one length or the next,
// out of the counter's range, or with the rest of the header changed: each
// reads as the general decoder reads it, refusals included.
TEST(ChangeBlockCodec, OneChangeTextBlocksOnAnotherPeerReadItsCounterAsTheGeneralDecoderDoes) {
  struct Step {
    std::vector<ID> deps;
    std::int64_t timestamp = 0;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a counter that grows", {{{{kOtherPeer, 9}}}, {{{kOtherPeer, 10}}}, {{{kOtherPeer, 12}}}, {{{kOtherPeer, 12}}}}},
      {"with its own predecessor", {{{{kBlockPeer, 4}, {kOtherPeer, 9}}}, {{{kBlockPeer, 4}, {kOtherPeer, 30}}}}},
      // 63 and 64 take one and two bytes, 8191 and 8192 two and three.
      {"a counter a byte longer, then as long",
       {{{{kOtherPeer, 63}}}, {{{kOtherPeer, 64}}}, {{{kOtherPeer, 65}}}, {{{kOtherPeer, 8191}}}, {{{kOtherPeer, 8192}}}}},
      {"a counter a byte shorter", {{{{kOtherPeer, 64}}}, {{{kOtherPeer, 63}}}, {{{kOtherPeer, 8192}}}, {{{kOtherPeer, 70}}}}},
      {"a counter below zero in a form of the same length", {{{{kOtherPeer, 9}}}, {{{kOtherPeer, -1}}}, {{{kOtherPeer, 11}}}}},
      {"the largest counter, then past it",
       {{{{kOtherPeer, std::numeric_limits<Counter>::max() - 1}}},
        {{{kOtherPeer, std::numeric_limits<Counter>::max()}}},
        {{{kOtherPeer, std::numeric_limits<Counter>::min()}}}}},
      {"another timestamp", {{{{kOtherPeer, 9}}, 5}, {{{kOtherPeer, 10}}, 6}, {{{kOtherPeer, 11}}, 6}}},
      {"another peer", {{{{kOtherPeer, 9}}}, {{{11, 10}}}, {{{kOtherPeer, 11}}}}},
      {"its own predecessor alone between", {{{{kOtherPeer, 9}}}, {{{kBlockPeer, 4}}}, {{{kOtherPeer, 11}}}}},
  };
  for (const Case& c : cases) {
    EngineArena under_test, general;
    std::deque<Bytes> read_buffers;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EngineArena source;
      const Change ch = one_letter_change(source, {kBlockPeer, 5}, 40, ContainerID::root("t", ContainerType::text()), 0,
                                          step.deps, step.timestamp);
      const Bytes block = encode_block(std::span<const Change>(&ch, 1), source);
      expect_read_as_general(block, ch, source, under_test, general, read_buffers, BlockIs::Either,
                             std::string(c.name) + " step " + std::to_string(i));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}


// The number of one op column written in every length a LEB128 form takes,
// from its shortest to the ten bytes past what the one-pass read takes, and
// beside it the forms that end early or run on. The one-pass read takes or
// leaves each as the general decoder does.
TEST(ChangeBlockCodec, OneChangeTextBlocksReadTheirColumnNumbersInEveryLength) {
  // A LEB128 form of `v` in `n` bytes, the last one `last` or'ed in.
  auto leb_form = [](std::uint64_t v, std::size_t n, std::uint8_t last = 0) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < n; ++i) b.push_back(static_cast<std::uint8_t>(((v >> (7 * i)) & 0x7F) | 0x80));
    b.push_back(static_cast<std::uint8_t>(((v >> (7 * (n - 1))) & 0x7F) | last));
    return b;
  };
  struct Column {
    const char* name;
    std::size_t index;
    std::uint64_t value;  // as the column stores it: zigzag for a delta column
  };
  const Column columns[] = {{"container", 0, 0}, {"position", 1, 2 * 40}, {"row length", 3, 1}};
  EngineArena source;
  const Change ch = one_letter_change(source, {kBlockPeer, 7}, 9, ContainerID::root("t", ContainerType::text()), 40);
  const Bytes block = encode_block(std::span<const Change>(&ch, 1), source);
  for (const Column& col : columns) {
    std::size_t quick_reads = 0;
    for (std::size_t n = 1; n <= 10; ++n) {
      for (std::uint8_t last : {std::uint8_t(0x00), std::uint8_t(0x80)}) {  // ends there, or runs on
        const Bytes form = with(block, [&](EncodedBlock& e, Bytes* st) {
          Bytes cols[4] = {{0x01, 0x00}, {0x01, 80}, {0x01, 5}, {0x01, 0x01}};
          cols[col.index] = Bytes{0x01};
          const Bytes number = leb_form(col.value, n, last);
          cols[col.index].insert(cols[col.index].end(), number.begin(), number.end());
          st[0] = {0x01, 0x04};
          for (const Bytes& c : cols) {
            st[0].push_back(static_cast<std::uint8_t>(c.size()));
            st[0].insert(st[0].end(), c.begin(), c.end());
          }
          e.ops = st[0];
        });
        const std::string label = fmt::format("{} in {} bytes{}", col.name, n, last ? ", running on" : "");
        const GeneralDecode general = expect_decodes_as_general(form, label);
        if (::testing::Test::HasFailure()) return;
        EngineArena probe;
        if (decode_one_text_change(*EncodedBlock::deserialize(form), probe)) {
          ++quick_reads;
          ASSERT_TRUE(general.changes.has_value()) << label;
          EXPECT_EQ(dump(*general.changes, general.arena), dump(std::vector<Change>{ch}, source)) << label;
        }
      }
    }
    // Every form that ends, up to the longest the serial form allows for
    // the column (four bytes for the row length's u32, nine otherwise).
    EXPECT_EQ(quick_reads, col.index == 3 ? 4u : 9u) << col.name;
  }
}

// Short op columns cut or formed as no encoder writes them: the one-pass
// read leaves each as the general decoder does.
TEST(ChangeBlockCodec, OneChangeTextBlocksTakeShortColumnsAsTheGeneralDecoderDoes) {
  EngineArena source;
  const Change ch = one_letter_change(source, {kBlockPeer, 7}, 9, ContainerID::root("t", ContainerType::text()), 40);
  const Bytes block = encode_block(std::span<const Change>(&ch, 1), source);
  struct Case {
    const char* name;
    Bytes position;  // the position column after its length byte
    bool row_length_cut;  // the table ends inside the last column
  };
  const Case cases[] = {
      {"one byte", {0x01, 80}, false},
      {"one byte that runs on", {0x01, 0x80 | 80}, false},
      {"two bytes", {0x01, 0x80 | 80, 0x00}, false},
      {"two bytes, the first one ending", {0x01, 80, 0x00}, false},
      {"two bytes, the second one running on", {0x01, 0x80 | 80, 0x80}, false},
      {"one byte, the table cut after it", {0x01, 80}, true},
  };
  for (const Case& c : cases) {
    const Bytes form = with(block, [&](EncodedBlock& e, Bytes* st) {
      std::vector<Bytes> cols = {{0x01, 0x00}, c.position, {0x01, 5}, {0x01, 0x01}};
      st[0] = {0x01, 0x04};
      for (const Bytes& col : cols) {
        st[0].push_back(static_cast<std::uint8_t>(col.size()));
        st[0].insert(st[0].end(), col.begin(), col.end());
      }
      if (c.row_length_cut) st[0].pop_back();
      e.ops = st[0];
    });
    expect_decodes_as_general(form, c.name);
  }
}

TEST(UpdatesBody, LengthPrefixErrors) {
  EngineArena arena;
  VersionVector none;
  struct Case {
    Bytes body;
    std::string error;
  } cases[] = {
      {{0x80}, "Decode error: (decode_updates: invalid block length)"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, "Decode error: (decode_updates: invalid block length)"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "Decode error: (decode_updates: block length overflow)"},
      {{0x05, 0x00}, "Decode error: (decode_updates: truncated block payload)"},
  };
  for (const auto& c : cases) {
    auto r = decode_updates(none, c.body, arena);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
  auto empty = decode_updates(none, {}, arena);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(decode_updates(none, Bytes{0x00}, arena).has_value());
}

// A body's changes are cut to what the known version lacks, whichever of its
// changes that falls in.
TEST(UpdatesBody, KeepsWhatTheKnownVersionLacks) {
  CodecFixture f;
  const Bytes block = encode_block(f.changes(), f.arena);  // counters 0..15 and 15..20
  Bytes body;
  kestrane::base::write_uvarint(body, block.size());
  body.insert(body.end(), block.begin(), block.end());
  struct Case {
    const char* name;
    std::vector<std::pair<PeerID, Counter>> known;
    std::vector<std::pair<Counter, std::size_t>> kept;  // each change's start and length
  } cases[] = {
      {"nothing known", {}, {{0, 15}, {15, 5}}},
      {"another peer known", {{kOtherPeer, 50}}, {{0, 15}, {15, 5}}},
      {"known up to the block", {{kBlockPeer, 0}}, {{0, 15}, {15, 5}}},
      {"inside the first change", {{kBlockPeer, 3}}, {{3, 12}, {15, 5}}},
      {"up to the second change", {{kBlockPeer, 15}}, {{15, 5}}},
      {"inside the second change", {{kOtherPeer, 1}, {kBlockPeer, 17}}, {{17, 3}}},
      {"the whole block", {{kBlockPeer, 20}}, {}},
  };
  for (const auto& c : cases) {
    VersionVector known;
    for (auto [peer, end] : c.known) known.set(peer, end);
    EngineArena arena;
    auto r = decode_updates(known, body, arena);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    std::vector<std::pair<Counter, std::size_t>> kept;
    for (const Change& ch : *r) kept.emplace_back(ch.id.counter, ch.atom_len());
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// A body of one block of one text change, its length written shortest or
// not, alone or followed by more: the change is cut to what the known
// version lacks, and anything after the block is read as a further block.
TEST(UpdatesBody, ReadsABodyOfOneTextChangeAsAnyOther) {
  EngineArena source;
  Change ch;
  ch.id = {kBlockPeer, 10};
  ch.lamport = 30;
  ch.deps = Frontiers(ID{kBlockPeer, 9});
  auto s = source.alloc_str("abcd");
  ch.ops.push(Op{ListOp(ListInsertText{s.slice, s.unicode_start, 4, 2}), 10,
                 source.register_container(ContainerID::root("t", ContainerType::text()))});
  const Bytes block = encode_block(std::span<const Change>(&ch, 1), source);
  ASSERT_LT(block.size(), 0x80u);
  auto body_of = [&](Bytes length, Bytes after) {
    Bytes b = std::move(length);
    b.insert(b.end(), block.begin(), block.end());
    b.insert(b.end(), after.begin(), after.end());
    return b;
  };
  const auto n = static_cast<std::uint8_t>(block.size());
  const struct Case {
    const char* name;
    Bytes body;
    Counter known;     // kBlockPeer's end in the known version
    std::string want;  // the text kept and its first counter, or the error
  } cases[] = {
      {"nothing known", body_of({n}, {}), 0, "10 abcd"},
      {"known up to the change", body_of({n}, {}), 10, "10 abcd"},
      {"known inside the change", body_of({n}, {}), 12, "12 cd"},
      {"the whole change known", body_of({n}, {}), 14, ""},
      {"known past the change", body_of({n}, {}), 20, ""},
      {"its length in two bytes", body_of({static_cast<std::uint8_t>(n | 0x80), 0x00}, {}), 12, "12 cd"},
      {"an empty block after it", body_of({n}, {0x00}), 0, "error: Decode error: (Decode block error unexpected end of input)"},
      {"a truncated block after it", body_of({n}, {0x05}), 0,
       "error: Decode error: (decode_updates: truncated block payload)"},
      {"a length one short", body_of({static_cast<std::uint8_t>(n - 1)}, {}), 0,
       "error: Decode error: (Decode block error unexpected end of input)"},
      {"a length one long", body_of({static_cast<std::uint8_t>(n + 1)}, {}), 0,
       "error: Decode error: (decode_updates: truncated block payload)"},
  };
  for (const Case& c : cases) {
    VersionVector known;
    known.set(kOtherPeer, 3);
    known.set(kBlockPeer, c.known);
    EngineArena arena;
    auto general = decode_updates(known, c.body, arena);
    std::string got;
    if (!general) {
      got = "error: " + general.error().display();
    } else {
      for (const Change& kept : *general)
        for (const Op& op : kept.ops)
          got += fmt::format("{} {}", kept.id.counter, op.content.as_list()->get<ListInsertText>()->slice.as_chars());
    }
    EXPECT_EQ(got, c.want) << c.name;
    std::vector<Change> into(1);
    auto r = decode_updates_into(known, c.body, arena, nullptr, into);
    EXPECT_EQ(r.has_value(), general.has_value()) << c.name;
    if (!r) {
      EXPECT_TRUE(into.empty()) << c.name;
    }
  }
}

// The op log leaves an import's lone change in the room the next update is
// read into, mostly moved from: a one-change body read over it gives what a
// read into an empty room gives, whatever that change still holds (a
// message, other deps, other ops, an op of the other kind), and a body the
// one-pass read does not take, or a damaged one, does not keep it.
TEST(UpdatesBody, ReadsABodyOfOneTextChangeOverTheChangeLeftInTheRoom) {
  CodecFixture f;
  const ContainerIdx text = f.arena.register_container(ContainerID::root("t", ContainerType::text()));
  auto one_op = [&](Counter counter, ListOp op) {
    Change ch;
    ch.id = {kBlockPeer, counter};
    ch.lamport = 30;
    ch.timestamp = 5;
    if (counter > 0) ch.deps = Frontiers(ID{kBlockPeer, counter - 1});
    ch.ops.push(Op{std::move(op), counter, text});
    return ch;
  };
  auto inserted = [&](std::string_view s) {
    auto a = f.arena.alloc_str(s);
    return ListOp(ListInsertText{a.slice, a.unicode_start, a.unicode_end - a.unicode_start, 1});
  };
  const Change insert = one_op(10, inserted("abc"));
  const Change del = one_op(10, ListOp(DeleteSpanWithId{ID{kOtherPeer, 1}, DeleteSpan{3, -2}}));
  const Change first = one_op(0, inserted("xy"));
  auto body_of = [&](const std::vector<Change>& cs) {
    Bytes block = encode_block(cs, f.arena), body;
    kestrane::base::write_uvarint(body, block.size());
    body.insert(body.end(), block.begin(), block.end());
    return body;
  };
  const struct Body {
    const char* name;
    Bytes body;
    bool one_pass;
  } bodies[] = {
      {"an insert on its own predecessor", body_of({insert}), true},
      {"a deletion", body_of({del}), true},
      {"a peer's first change", body_of({first}), true},
      {"a block of two changes", body_of({insert, one_op(13, inserted("d"))}), false},
      {"an insert and a deletion", [&] {
         Change ch = insert;
         ch.ops.push(Op{ListOp(DeleteSpanWithId{ID{kOtherPeer, 1}, DeleteSpan{0, 2}}), 13, text});
         return body_of({ch});
       }(),
       true},
      {"a damaged block", [&] {
         Bytes b = body_of({insert});
         b.back() ^= 0xFF;
         return b;
       }(),
       false},
  };
  for (const Body& b : bodies) {
    EngineArena probe;
    EXPECT_EQ(decode_one_text_change(*EncodedBlock::deserialize(kestrane::base::ByteView(b.body).subspan(1)), probe).has_value(),
              b.one_pass)
        << b.name;
  }
  Change moved_from = insert;
  Change taken = std::move(moved_from);
  const struct Held {
    const char* name;
    Change change;
  } helds[] = {
      {"a change moved from", std::move(moved_from)},
      {"an insert", insert},
      {"a deletion", del},
      {"a change of many ops, deps and a message", f.changes()[0]},
  };
  for (const Body& b : bodies) {
    EngineArena fresh;
    auto want = decode_updates(VersionVector{}, b.body, fresh);
    for (const Held& h : helds) {
      std::vector<Change> room{h.change};
      EngineArena arena;
      auto r = decode_updates_into(VersionVector{}, b.body, arena, nullptr, room);
      ASSERT_EQ(r.has_value(), want.has_value()) << b.name << " over " << h.name;
      if (!r) {
        EXPECT_TRUE(room.empty()) << b.name << " over " << h.name;
        continue;
      }
      EXPECT_EQ(dump(room, arena), dump(*want, fresh)) << b.name << " over " << h.name;
    }
  }
}

// A body of blocks read in one pass and blocks the one-pass read leaves to
// the general reader gives every block's changes, as the general reader
// gives them one block at a time; a damaged block anywhere refuses the body
// with that block's own error.
TEST(UpdatesBody, ReadsEachBlockAsTheGeneralReaderReadsIt) {
  CodecFixture f;
  const Bytes general_block = encode_block(f.changes(), f.arena);  // lamports 7..27
  auto one_insert = [](PeerID peer, Lamport lamport, std::string_view text) {
    EngineArena source;
    Change ch;
    ch.id = {peer, 0};
    ch.lamport = lamport;
    auto s = source.alloc_str(text);
    ch.ops.push(Op{ListOp(ListInsertText{s.slice, s.unicode_start, s.unicode_end - s.unicode_start, 0}), 0,
                   source.register_container(ContainerID::root("t", ContainerType::text()))});
    return encode_block(std::span<const Change>(&ch, 1), source);
  };
  const Bytes first = one_insert(kOtherPeer, 1, "ab"), last = one_insert(11, 40, "cd");
  for (const Bytes* b : {&first, &last}) {
    EngineArena probe;
    ASSERT_TRUE(decode_one_text_change(*EncodedBlock::deserialize(*b), probe).has_value());
  }
  {
    EngineArena probe;
    ASSERT_FALSE(decode_one_text_change(*EncodedBlock::deserialize(general_block), probe).has_value());
  }
  auto damaged = [](Bytes block) {
    block.pop_back();
    return block;
  };
  const struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    bool refused;
  } cases[] = {
      {"one-pass blocks around a general one", {first, general_block, last}, false},
      {"a general block first", {general_block, last}, false},
      {"a damaged general block after a one-pass one", {first, damaged(general_block), last}, true},
      {"a damaged one-pass block after a general one", {general_block, damaged(last)}, true},
  };
  for (const Case& c : cases) {
    Bytes body;
    for (const Bytes& b : c.blocks) {
      kestrane::base::write_uvarint(body, b.size());
      body.insert(body.end(), b.begin(), b.end());
    }
    EngineArena under_test, general;
    auto r = decode_updates(VersionVector{}, body, under_test);
    std::expected<std::vector<Change>, VornError> expected{std::vector<Change>{}};
    for (const Bytes& b : c.blocks) {
      auto one = decode_change_block_general(b, nullptr, general);
      if (!one) {
        expected = std::unexpected(one.error());
        break;
      }
      expected->insert(expected->end(), std::make_move_iterator(one->begin()), std::make_move_iterator(one->end()));
    }
    ASSERT_EQ(r.has_value(), !c.refused) << c.name;
    ASSERT_EQ(expected.has_value(), !c.refused) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().display(), expected.error().display()) << c.name;
      continue;
    }
    // The blocks' lamports rise with their order: the body's sort keeps it.
    EXPECT_EQ(decode_outcome(r, under_test), decode_outcome(expected, general)) << c.name;
  }
}

}  // namespace
}  // namespace vorn
