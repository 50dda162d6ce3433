/*
 * Pins the byte, compact and text forms of ids, their sort orders, and the arithmetic on counter
 * ranges and spans. Ranges have an exclusive end and may run backwards, which is where slicing and
 * joining need the most care. Inputs that break a rule are run through fault_text, so the exact
 * fault message is part of what is checked.
 */
#include "engine/common/id.h"

#include <gtest/gtest.h>

#include "engine/fault_text.h"

#include "base/hex.h"
#include "engine/common/fault.h"

namespace vorn {
namespace {

using test_support::fault_text;

TEST(Id, ByteForm) {
  // The form is eight bytes of peer and four of counter, most significant byte first; counter -1
  // becomes ffffffff in two's complement.
  ID id{1, -1};
  auto bytes = id.to_bytes();
  EXPECT_EQ(kestrane::base::to_hex(bytes), "0000000000000001ffffffff");
  EXPECT_EQ(ID::from_bytes(bytes), id);
  EXPECT_EQ((ID{0x0102030405060708ULL, 0x0A0B0C0D}.to_bytes()[0]), 0x01);
  for (std::size_t n : {11u, 13u}) {
    std::vector<std::uint8_t> b(n);
    EXPECT_EQ(fault_text([&] { ID::from_bytes(b); }),
              fmt::format("Invalid ID bytes. Expected 12 bytes but got {} bytes", n));
  }
}

TEST(Id, CompactForms) {
  // INT32_MAX has no compact form, and the error hands back the id itself. INT32_MIN does fit: its
  // word matches 0x80000000 XOR 0x7FFFFFFF = 0xFFFFFFFF.
  auto max = ID{3, INT32_MAX}.try_to_compact();
  ASSERT_FALSE(max.has_value());
  EXPECT_EQ(max.error(), (ID{3, INT32_MAX}));
  auto min = ID{3, INT32_MIN}.try_to_compact();
  ASSERT_TRUE(min.has_value());
  EXPECT_EQ(min->word, 0xFFFFFFFFu);
  EXPECT_EQ(min->to_id(), (ID{3, INT32_MIN}));

  // This counter is INT32_MAX - 1, so adding 0 works while adding 1 reaches the value without a
  // compact form and faults.
  CompactId c = *ID{3, 2147483646}.try_to_compact();
  EXPECT_EQ(c.inc(0), c);
  EXPECT_EQ(fault_text([&] { c.inc(1); }), kUnwrapNone);
  EXPECT_EQ((ID{3, 5}.try_to_compact()->inc(2).to_id()), (ID{3, 7}));

  EXPECT_EQ((IdLp{7, 0}.compact().word), 0xFFFFFFFFu);
  EXPECT_EQ((IdLp{7, 9}.compact().to_idlp()), (IdLp{7, 9}));
  EXPECT_EQ(fault_text([] { IdLp{7, UINT32_MAX}.compact(); }), kUnwrapNone);
}

// The braces give the peer first, yet IdLp compares the lamport first; a plain member-by-member
// comparison would sort {9, 5} after {1, 6}.
TEST(Id, Orders) {
  EXPECT_LT((IdLp{1, 5}), (IdLp{2, 5}));    // equal lamport: by peer
  EXPECT_LT((IdLp{9, 5}), (IdLp{1, 6}));    // greater lamport wins whatever the peer
  EXPECT_LT((ID{1, 100}), (ID{2, -5}));     // peer first
  EXPECT_LT((ID{1, -5}), (ID{1, 3}));       // counter signed
}

TEST(Id, TextForms) {
  EXPECT_EQ(to_string(ID{12, 7}), "7@12");
  EXPECT_EQ(to_string(ID{5, -3}), "-3@5");
  EXPECT_EQ(to_string(IdLp{12, 3}), "L3@12");
  EXPECT_EQ(to_string(IdLp{5, 0}), "L0@5");
  EXPECT_EQ(to_string(CounterRange{0, 5}), "0~5");
  EXPECT_EQ(fmt::format("{:>10}", ID{12, 7}), "7@12");  // built in full, no padding
  EXPECT_EQ(debug_string(IdFull{1, 2, 3}), "IdFull { peer: 1, lamport: 2, counter: 3 }");
  EXPECT_EQ(debug_string(TreeID{4, 5}), "TreeID { peer: 4, counter: 5 }");
  EXPECT_EQ(debug_string(IdSpan{4, {0, 5}}), "IdSpan { peer: 4, counter: 0~5 }");
  EXPECT_EQ(debug_string(*ID{4, 5}.try_to_compact()), "CompactId { peer: 4, counter: 5 }");
  EXPECT_EQ(debug_string(IdLp{4, 6}.compact()), "CompactIdLp { peer: 4, lamport: 6 }");
}

TEST(Id, CounterRangeSlice) {
  // The backwards range {10, 5} holds 10, 9, 8, 7, 6, so offsets 1 to 3 select 9 and 8, written
  // {9, 7}.
  struct Case {
    CounterRange range;
    std::uint32_t from, to;
    CounterRange want;
  } cases[] = {
      {{10, 5}, 1, 3, {9, 7}},
      {{0, 5}, 4, 6, {4, 6}},  // only the slice's length is checked
      {{0, 5}, 0, 5, {0, 5}},
      {{3, 3}, 0, 0, {3, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.range.slice(c.from, c.to), c.want) << to_string(c.range);
  EXPECT_EQ(fault_text([] { CounterRange{0, 5}.slice(3, 2); }), "assertion failed: from <= to");
  EXPECT_EQ(fault_text([] { CounterRange{0, 5}.slice(0, 6); }), "assertion failed: len <= self.content_len()");
}

TEST(Id, SpanOverlapAndJoin) {
  const PeerID p = 7;
  using Off = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Offsets count from the start of the second span: 0..10 and 8..12 share 8 and 9, giving 0..2.
  // Spans that merely touch at 10 share nothing.
  struct Overlap {
    IdSpan a, b;
    Off want;
  } overlaps[] = {
      {{p, {0, 10}}, {p, {8, 12}}, Off({0, 2})},
      {{p, {0, 10}}, {p, {10, 12}}, std::nullopt},
      {{p, {0, 10}}, {p + 1, {8, 12}}, std::nullopt},
      {{p, {10, 0}}, {p, {8, 12}}, Off({0, 2})},
      {{p, {2, 5}}, {p, {0, 10}}, Off({2, 5})},
  };
  for (const auto& c : overlaps) EXPECT_EQ(c.a.overlap_offsets(c.b), c.want) << debug_string(c.a);

  // A span of one id has no direction of its own and can extend either way: {5, 6} followed by {4,
  // 3} becomes {5, 3}, holding 5 and 4. Longer spans must run the same way, so {0, 3} refuses {3,
  // 1}.
  struct Join {
    IdSpan a, b;
    bool can;
    IdSpan joined;
  } joins[] = {
      {{p, {5, 6}}, {p, {4, 3}}, true, {p, {5, 3}}},
      {{p, {0, 3}}, {p, {3, 1}}, false, {}},
      {{p, {3, 0}}, {p, {0, -2}}, true, {p, {3, -2}}},
      {{p, {0, 3}}, {p, {3, 6}}, true, {p, {0, 6}}},
      {{p, {0, 3}}, {p, {3, 4}}, true, {p, {0, 4}}},
      {{p, {3, 0}}, {p, {0, 1}}, true, {p, {3, -1}}},
      {{p, {5, 6}}, {p, {6, 9}}, true, {p, {5, 9}}},
      {{p, {5, 6}}, {p, {6, 7}}, true, {p, {5, 7}}},
      {{p, {0, 3}}, {p + 1, {3, 6}}, false, {}},
  };
  for (const auto& c : joins) {
    EXPECT_EQ(c.a.can_join(c.b), c.can) << debug_string(c.a) << " + " << debug_string(c.b);
    if (!c.can) continue;
    IdSpan j = c.a;
    j.join(c.b);
    EXPECT_EQ(j, c.joined) << debug_string(c.a) << " + " << debug_string(c.b);
  }
}

}  // namespace
}  // namespace vorn
