/*
 * Checks how a frame is cut into BLE fragments and joined again, at the level of single bytes and
 * exact limits. Headers built here by hand give an answer independent of the parser and the
 * writer, which are tested first. The reassembly tests then share a fixture with a fake clock,
 * which drives expiry and latency, and a metrics object that the reassembler updates. They feed
 * fragments to accept, which gives nothing back until the last missing index arrives and then
 * returns the whole frame. The bounds of 64 open messages, 1 MiB per message and 30 idle seconds
 * are each tested at their edge.
 */
#include "transport/ble_fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/fake_env.h"
#include "transport/ble_reassembler.h"

namespace kestrane::transport {
namespace {

// Its 36 characters make a header of 46 bytes (10 + 36), so a 185-byte fragment carries 139
// payload bytes and a 512-byte one 466. Expected figures such as 71,168 (512 × 139) follow from
// this length.
const std::string kId = "00112233-4455-6677-8899-aabbccddeeff";

// Writes two magic bytes, the version, the id length in one byte, the id, then index, count and
// payload length. Nothing is checked, so tests can build headers that the parser must refuse. An
// id over 255 bytes would wrap its length byte.
base::Bytes header(std::string_view id, std::uint16_t index, std::uint16_t count, std::uint16_t len,
                   std::uint8_t version = 1) {
  base::Bytes b;
  b.reserve(10 + id.size());
  for (std::uint8_t c : {std::uint8_t{'K'}, std::uint8_t{'T'}, version, static_cast<std::uint8_t>(id.size())})
    b.push_back(c);
  for (char c : id) b.push_back(static_cast<std::uint8_t>(c));
  for (std::uint16_t v : {index, count, len}) {
    // The low byte goes first whatever the machine's own byte order: a count of 513 (0x0201) is
    // written as 01 02.
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return b;
}

// Appends n filler bytes but leaves the length field alone, so a test can declare 10 payload bytes
// and supply only 9.
base::Bytes with_payload(base::Bytes h, std::size_t n) {
  h.resize(h.size() + n, 0x5a);
  return h;
}

// Pairs each malformed fragment with the exact error text, which tells which check refused it. The
// accepted rows mark the near side of a limit, such as index 511 of 512, or show what is
// tolerated, such as an empty id.
TEST(BleFragmentHeader, Checks) {
  struct Case {
    const char* name;
    base::Bytes data;
    const char* error;  // null: accepted
  };
  base::Bytes bad_magic = with_payload(header(kId, 0, 1, 1), 1);
  bad_magic[1] = 'X';
  base::Bytes bad_utf8 = with_payload(header("\xff\xfe", 0, 1, 1), 1);
  base::Bytes id_cut = header(kId, 0, 1, 0);
  // 40 bytes still hold the four leading bytes and the whole 36-byte id, but not the six bytes of
  // index, count and length behind it. The parser reports that as a truncated id as well.
  id_cut.resize(40);
  // The nine-byte row also has a wrong second magic byte, yet must report its length, so size is
  // checked before content. In the 513 row the index is 0 and the payload is complete, which
  // leaves the cap of 512 as the only reason to refuse it.
  const Case cases[] = {
      {"nine_bytes", base::Bytes(9, 'K'), "Fragment too short"},
      {"magic", bad_magic, "Invalid fragment magic"},
      {"version_2", with_payload(header(kId, 0, 1, 1, 2), 1), "Unsupported fragment version 2"},
      {"id_truncated", id_cut, "Fragment truncated (id)"},
      {"id_not_utf8", bad_utf8, "Invalid UTF-8 in message ID"},
      {"data_truncated", with_payload(header(kId, 0, 1, 10), 9), "Fragment truncated (data)"},
      {"count_513", with_payload(header(kId, 0, 513, 1), 1), "Fragment count exceeds maximum"},
      {"index_equals_count", with_payload(header(kId, 3, 3, 1), 1), "Fragment index out of range"},
      {"count_zero", with_payload(header(kId, 0, 0, 1), 1), "Fragment index out of range"},
      {"count_512_ok", with_payload(header(kId, 511, 512, 1), 1), nullptr},
      {"trailing_bytes_ignored", with_payload(header(kId, 0, 2, 1), 5), nullptr},
      {"empty_id_ok", with_payload(header("", 0, 2, 1), 1), nullptr},
  };
  for (const Case& c : cases) {
    auto r = parse_fragment(c.data);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), TransportError::Kind::Other) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    }
  }
  // Three payload bytes are declared and seven are present: the payload must end at the declared
  // length and leave out the other four.
  const base::Bytes good = with_payload(header(kId, 0, 2, 3), 7);
  auto ok = parse_fragment(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message_id, kId);
  EXPECT_EQ(ok->payload.size(), 3u);
}

// Tests the step from one fragment to two and the largest frame for each of two fragment sizes,
// with a 46-byte header throughout.
TEST(BleFragmentWriter, SizesAtTheLimits) {
  struct Case {
    std::size_t frame;
    std::size_t size;
    std::vector<std::size_t> lengths;  // of the first and last fragment, when several
    std::size_t count;
  };
  // 139 bytes just fill one fragment; the 140th goes into a second one of 46 + 1 = 47 bytes. At
  // size 512, 71,169 bytes fill 152 fragments of 466 and leave 337, so the last of the 153 is 46 +
  // 337 = 383 bytes long.
  const Case cases[] = {
      {139, 185, {185}, 1},
      {140, 185, {185, 47}, 2},
      {71'168, 185, {185, 185}, 512},
      {71'169, 512, {512, 383}, 153},
      {238'592, 512, {512, 512}, 512},
  };
  for (const Case& c : cases) {
    base::Bytes frame(c.frame, 7);
    auto r = write_fragments(frame, kId, c.size);
    ASSERT_TRUE(r) << c.frame;
    EXPECT_EQ(r->size(), c.count);
    EXPECT_EQ(r->front().size(), c.lengths.front());
    EXPECT_EQ(r->back().size(), c.lengths.back());
  }
  // Each frame is one byte more than 512 full fragments can carry, so it would need a 513th.
  for (auto [frame, size] : {std::pair<std::size_t, std::size_t>{71'169, 185}, {238'593, 512}}) {
    auto r = write_fragments(base::Bytes(frame, 1), kId, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kTooManyFragments);
  }
  EXPECT_EQ(max_fragmented_frame(185, 36), 71'168u);
  // A 46-byte fragment would be all header with no room for payload, so no number of fragments
  // could carry the frame.
  EXPECT_FALSE(write_fragments(base::Bytes(10, 1), kId, 46));
  // The id length is stored in one byte, so 255 is the longest id that a header can describe.
  EXPECT_FALSE(write_fragments(base::Bytes(10, 1), std::string(256, 'a'), 512));
  // An empty frame still yields one fragment, a bare header with length 0, so that the receiver
  // gets a message at all.
  auto empty = write_fragments({}, kId, 185);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
}

// Every fragment byte for byte: the header built here on its own, then the
// frame's next slice. The writer reuses one header for all fragments, so a
// field left over from the fragment before would show here.
TEST(BleFragmentWriter, BytesOfEveryFragment) {
  struct Case {
    std::size_t frame;
    std::size_t size;
    std::string_view id;
  };
  // 278 is exactly two payloads of 139 and 279 adds a third fragment with one byte. The empty id
  // at size 11 leaves one payload byte per fragment, so 20 bytes take 20 fragments; "short" at
  // size 60 leaves 45, so 300 bytes take seven, the last with 30.
  const Case cases[] = {{0, 185, kId}, {1, 185, kId}, {139, 185, kId}, {278, 185, kId},
                        {279, 185, kId}, {1000, 512, kId}, {20, 11, ""}, {300, 60, "short"}};
  for (const Case& c : cases) {
    base::Bytes frame(c.frame);
    // Because 7 is odd, the pattern repeats only after 256 bytes, so a slice taken from a slightly
    // wrong offset does not match.
    for (std::size_t i = 0; i < c.frame; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::size_t per = c.size - 10 - c.id.size();
    // Rounds up, except that an empty frame counts as one fragment where the division alone would
    // give zero.
    const std::size_t count = c.frame == 0 ? 1 : (c.frame + per - 1) / per;
    auto writer = FragmentWriter::create(frame, c.id, c.size);
    ASSERT_TRUE(writer) << c.frame;
    EXPECT_EQ(writer->count(), count);
    const std::vector<base::Bytes> all = write_fragments(frame, c.id, c.size).value();
    ASSERT_EQ(all.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t len = std::min(per, c.frame - i * per);
      base::Bytes want = header(c.id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                                static_cast<std::uint16_t>(len));
      want.insert(want.end(), frame.begin() + static_cast<std::ptrdiff_t>(i * per),
                  frame.begin() + static_cast<std::ptrdiff_t>(i * per + len));
      // Read before next(), so the fragment about to be taken is still counted: with three
      // fragments the values are 3, 2, 1.
      EXPECT_EQ(writer->remaining(), count - i);
      ASSERT_FALSE(writer->done());
      EXPECT_EQ(writer->next(), want) << c.frame << " " << i;
      EXPECT_EQ(all[i], want) << c.frame << " " << i;
    }
    EXPECT_TRUE(writer->done());
  }
  EXPECT_EQ(FragmentWriter::create(base::Bytes(71'169, 1), kId, 185).error().display(), kTooManyFragments);
  EXPECT_FALSE(FragmentWriter::create(base::Bytes(10, 1), kId, 46));
  EXPECT_FALSE(FragmentWriter::create(base::Bytes(10, 1), std::string(256, 'a'), 512));
  // A default-constructed writer has nothing to give, so a holder can ask done() before any frame
  // was assigned.
  EXPECT_TRUE(FragmentWriter().done());
}

// Gives each test a fresh reassembler, clock and metrics. The metrics must be declared before r,
// because r is constructed with them and goes on updating them.
struct ReassemblyFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  base::Mutex<TransportMetrics> metrics;
  FragmentReassembler r{env, metrics};

  // Cuts a patterned frame of the given length; a different fill shifts the whole pattern, so
  // frames sent under the same id can be told apart.
  std::vector<base::Bytes> cut(std::size_t frame_len, std::size_t size, std::string_view id, std::uint8_t fill) {
    base::Bytes frame(frame_len);
    for (std::size_t i = 0; i < frame_len; ++i) frame[i] = static_cast<std::uint8_t>(fill + i * 31);
    return write_fragments(frame, id, size).value();
  }
  // Rebuilds the frame by joining payloads in vector order, so the fragments must be passed in
  // index order. The result is what accept has to return.
  static base::Bytes join_payloads(const std::vector<base::Bytes>& fragments) {
    base::Bytes out;
    for (const auto& f : fragments) {
      auto v = parse_fragment(f).value();
      out.insert(out.end(), v.payload.begin(), v.payload.end());
    }
    return out;
  }
};

// Overwrites the tail of a fixed id with the number, which keeps the length at 36: 17 gives an id
// ending in 000000000017.
std::string id_of(int n) {
  std::string s = "00000000-0000-4000-8000-000000000000";
  std::string num = std::to_string(n);
  s.replace(s.size() - num.size(), num.size(), num);
  return s;
}

// Sends 24 streams from three peers in shuffled order with repeats, and expects each frame exactly
// once. The generator has a fixed seed, so a failure can be reproduced. 24 open messages stay
// below the limit of 64, so nothing is evicted.
TEST_F(ReassemblyFixture, RandomisedRoundTripsManyPeersInterleaved) {
  std::mt19937 rng(7);
  for (std::size_t size : {std::size_t{185}, std::size_t{512}}) {
    struct Stream {
      std::string peer;
      std::vector<base::Bytes> fragments;
      base::Bytes frame;
    };
    std::vector<Stream> streams;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (stream, fragment)
    std::vector<std::pair<std::size_t, std::size_t>> copies;
    for (int s = 0; s < 24; ++s) {
      // Gives 1 to 9,000 bytes, which is between 1 and 65 fragments at size 185.
      const std::size_t len = 1 + rng() % 9'000;
      // Two peers send under the same message id: their assemblies must not mix.
      Stream st{"peer-" + std::to_string(s % 3), cut(len, size, id_of(s / 3), static_cast<std::uint8_t>(s)), {}};
      st.frame = join_payloads(st.fragments);
      for (std::size_t i = 0; i < st.fragments.size(); ++i) {
        order.emplace_back(streams.size(), i);
        if (rng() % 4 == 0) copies.emplace_back(streams.size(), i);
      }
      streams.push_back(std::move(st));
    }
    std::shuffle(order.begin(), order.end(), rng);
    // Each repeated copy arrives while its assembly is still open: after the
    // first copy of its index and before the fragment that completes the frame.
    for (auto copy : copies) {
      // first is stored as position + 1, so that 0 can mean "not seen yet" and the value is also
      // the earliest place for the copy. With a stream's fragments at positions 2, 5 and 9, a copy
      // of the one at 5 gets first = 6 and last = 9.
      std::size_t first = 0, last = 0;
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] == copy && first == 0) first = k + 1;
        if (order[k].first == copy.first) last = k;
      }
      if (first > last) continue;  // the completing fragment itself
      // Inserting at last pushes the completing fragment one place back, so the copy still
      // precedes it. The positions are searched again for each copy because every insertion shifts
      // those behind it.
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(first + rng() % (last - first + 1)), copy);
    }
    std::vector<int> completed(streams.size(), 0);
    for (auto [s, i] : order) {
      auto out = r.accept(streams[s].fragments[i], streams[s].peer);
      ASSERT_TRUE(out) << out.error().display();
      if (*out) {
        EXPECT_EQ(**out, streams[s].frame);
        ++completed[s];
      }
    }
    // A count of 2 would mean that a repeat had completed a frame again, 0 that a fragment was
    // lost or went to another stream.
    for (std::size_t s = 0; s < streams.size(); ++s) EXPECT_EQ(completed[s], 1) << s;
    EXPECT_EQ(r.open_assemblies(), 0u);
    r.clear();
  }
}

// 300 bytes make payloads of 139, 139 and 22. Joining them in order of arrival (2, 0, 1) would
// give a frame of the right length but the wrong content.
TEST_F(ReassemblyFixture, OutOfOrderJoinsInIndexOrder) {
  auto f = cut(300, 185, kId, 1);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FALSE(r.accept(f[2], "p").value());
  EXPECT_FALSE(r.accept(f[0], "p").value());
  auto done = r.accept(f[1], "p").value();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, join_payloads(f));
  EXPECT_EQ(r.open_assemblies(), 0u);
}

TEST_F(ReassemblyFixture, FirstCopyOfAnIndexIsKept) {
  auto f = cut(300, 185, kId, 1);
  base::Bytes forged = f[0];
  // The last byte belongs to the payload, so the forged fragment still parses and differs from the
  // first only in content.
  forged.back() ^= 0xff;
  EXPECT_FALSE(r.accept(f[0], "p").value());
  EXPECT_FALSE(r.accept(forged, "p").value());  // not stored over the first
  EXPECT_FALSE(r.accept(f[1], "p").value());
  auto done = r.accept(f[2], "p").value();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, join_payloads(f));
}

// An assembly belongs to the pair of peer and message id. If the id alone were the key, the second
// peer's indexes 1 and 2 would complete the first peer's message with foreign content.
TEST_F(ReassemblyFixture, AnotherDeviceCannotTouchAPeersAssembly) {
  auto f = cut(300, 185, kId, 1);
  auto g = cut(300, 185, kId, 99);  // same id, other content
  EXPECT_FALSE(r.accept(f[0], "alice").value());
  EXPECT_FALSE(r.accept(g[1], "mallory").value());
  EXPECT_FALSE(r.accept(g[2], "mallory").value());
  EXPECT_FALSE(r.accept(f[1], "alice").value());
  auto mine = r.accept(f[2], "alice").value();
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, join_payloads(f));
  // A different count for the same id from another device is not a mismatch.
  auto h = cut(500, 185, kId, 3);
  EXPECT_TRUE(r.accept(h[0], "bob"));
}

// Keys are hashed and compared a word at a time, short ones by overlapping
// loads: keys that differ in one byte, at any position and for every length
// class (under 4, under 8, word multiples, longer than fits in the slot),
// must still find their own assemblies.
TEST_F(ReassemblyFixture, KeysDifferingInOneByteStayApart) {
  const std::pair<std::size_t, std::size_t> lengths[] = {{0, 1}, {1, 0}, {3, 2}, {4, 5}, {7, 1}, {8, 8},
                                                         {9, 17}, {36, 4}, {36, 17}, {40, 30}, {200, 60}};
  for (auto [id_len, peer_len] : lengths) {
    const std::string id(id_len, 'a'), peer(peer_len, 'p');
    std::vector<std::pair<std::string, std::string>> keys{{id, peer}};
    // Longer ids are sampled in steps (every 7th byte for 200) to keep the number of keys down.
    // All keys are open at once below, and past 64 the reassembler would start to evict.
    for (std::size_t i = 0; i < id_len && keys.size() < 40; i += 1 + id_len / 32) {
      keys.emplace_back(id, peer);
      keys.back().first[i] = 'b';
    }
    for (std::size_t i = 0; i < peer_len && keys.size() < 64; i += 1 + peer_len / 20) {
      keys.emplace_back(id, peer);
      keys.back().second[i] = 'q';
    }
    std::vector<std::vector<base::Bytes>> fragments;
    // The payload room (11 + k) / 2 is half the frame of 10 + k bytes, rounded up: k = 1 gives 11
    // bytes cut as 6 + 5. The frame length and fill vary with k, so a fragment stored under a
    // wrong key shows in the result.
    for (std::size_t k = 0; k < keys.size(); ++k)
      fragments.push_back(cut(10 + k, 10 + keys[k].first.size() + (11 + k) / 2, keys[k].first,  // two fragments
                              static_cast<std::uint8_t>(k)));
    // The first fragments all go in before any second one, so each lookup has to pick its key from
    // among all its near twins.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      ASSERT_EQ(fragments[k].size(), 2u);
      auto none = r.accept(fragments[k][0], keys[k].second);
      ASSERT_TRUE(none) << id_len << "/" << peer_len << ": " << none.error().display();
      EXPECT_FALSE(*none);
    }
    EXPECT_EQ(r.open_assemblies(), keys.size()) << id_len << "/" << peer_len;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      auto done = r.accept(fragments[k][1], keys[k].second);
      ASSERT_TRUE(done && *done) << id_len << "/" << peer_len << " key " << k;
      EXPECT_EQ(**done, join_payloads(fragments[k])) << id_len << "/" << peer_len << " key " << k;
    }
    EXPECT_EQ(r.open_assemblies(), 0u);
  }
}

TEST_F(ReassemblyFixture, CountMismatchKeepsTheAssembly) {
  auto f = cut(300, 185, kId, 1);
  ASSERT_FALSE(r.accept(f[0], "p").value());
  // This well-formed fragment claims index 1 of 4 for a message opened with 3. It must be refused
  // without taking the slot, since the real index 1 is still to come.
  auto four = with_payload(header(kId, 1, 4, 10), 10);
  auto bad = r.accept(four, "p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Fragment count mismatch: expected 3, got 4");
  EXPECT_FALSE(r.accept(f[1], "p").value());
  EXPECT_TRUE(r.accept(f[2], "p").value());
}

TEST_F(ReassemblyFixture, SingleFragmentNeverOpensAnAssembly) {
  auto one = cut(50, 185, kId, 1);
  ASSERT_EQ(one.size(), 1u);
  auto done = r.accept(one[0], "p").value();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 50u);
  EXPECT_EQ(r.open_assemblies(), 0u);
}

// The cap applies to the sum of the payloads stored so far: 511 × 2,048 = 1,046,528, and 2,049
// more makes 1,048,577. Going over it discards the whole assembly, whereas a count mismatch keeps
// it.
TEST_F(ReassemblyFixture, OneMebibyteCap) {
  // 512 fragments of 2048 payload bytes would reach exactly 1 MiB; one byte more is refused.
  const std::uint16_t count = 512;
  for (std::uint16_t i = 0; i < 511; ++i) ASSERT_TRUE(r.accept(with_payload(header(kId, i, count, 2048), 2048), "p"));
  auto over = r.accept(with_payload(header(kId, 511, count, 2049), 2049), "p");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Message too large: 1048577 bytes exceeds limit of 1048576 bytes");
  EXPECT_EQ(r.open_assemblies(), 0u);  // the assembly is gone; a later fragment starts afresh
  EXPECT_FALSE(r.accept(with_payload(header(kId, 0, count, 2048), 2048), "p").value());
  EXPECT_EQ(r.open_assemblies(), 1u);

  base::Mutex<TransportMetrics> m2;
  // A second reassembler starts empty, since r now holds an open assembly under the same id and
  // peer. A total of exactly 1 MiB must pass.
  FragmentReassembler exact(env, m2);
  for (std::uint16_t i = 0; i < 511; ++i) ASSERT_TRUE(exact.accept(with_payload(header(kId, i, count, 2048), 2048), "p"));
  auto full = exact.accept(with_payload(header(kId, 511, count, 2048), 2048), "p");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->size(), 1'048'576u);
}

TEST_F(ReassemblyFixture, SixtyFifthMessageEvictsTheLeastComplete) {
  std::vector<std::pair<std::string, std::uint8_t>> evicted;
  r.set_eviction_listener(std::make_shared<FragmentReassembler::Listener>(
      [&](const std::string& id, std::uint8_t pct) { evicted.emplace_back(id, pct); }));
  for (int i = 0; i < 64; ++i) {
    // Message 17 holds 1 of 10 fragments (10 percent) and the others 9 of 10, so the choice cannot
    // be explained by age or by order of arrival.
    const std::uint16_t stored = i == 17 ? 1 : 9;
    for (std::uint16_t k = 0; k < stored; ++k)
      ASSERT_TRUE(r.accept(with_payload(header(id_of(i), k, 10, 4), 4), "p"));
  }
  ASSERT_EQ(r.open_assemblies(), 64u);
  ASSERT_TRUE(r.accept(with_payload(header(id_of(100), 0, 10, 4), 4), "p"));
  EXPECT_EQ(r.open_assemblies(), 64u);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], std::make_pair(id_of(17), std::uint8_t{10}));
  TransportMetrics m = *metrics.lock();
  EXPECT_EQ(m.messages_failed, 1u);
  // No message has completed yet, so the one eviction is a loss of 1 in 1.
  EXPECT_EQ(m.loss_rate, 1.0f);
  EXPECT_EQ(m.delivery_ratio, 0.0f);
}

TEST_F(ReassemblyFixture, OldAssembliesGoFirstWhenEquallyComplete) {
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(r.accept(with_payload(header(id_of(i), 0, 2, 4), 4), "p"));
    // Makes the first message 20 seconds older than the rest, but keeps it under the 30-second
    // idle limit, so that eviction removes it and not the expiry sweep.
    if (i == 0) env->advance_ms(20'000);
  }
  std::string gone;
  r.set_eviction_listener(
      std::make_shared<FragmentReassembler::Listener>([&](const std::string& id, std::uint8_t) { gone = id; }));
  ASSERT_TRUE(r.accept(with_payload(header(id_of(200), 0, 2, 4), 4), "p"));
  EXPECT_EQ(gone, id_of(0));
}

// A message is kept at exactly 30 seconds idle and dropped one nanosecond later. Expiry counts as
// a failed message but does not call the eviction listener.
TEST_F(ReassemblyFixture, IdleExpiryOnTheMonotonicClock) {
  bool listener_called = false;
  r.set_eviction_listener(
      std::make_shared<FragmentReassembler::Listener>([&](const std::string&, std::uint8_t) { listener_called = true; }));
  auto f = cut(300, 185, kId, 1);
  ASSERT_FALSE(r.accept(f[0], "p").value());
  env->set_wall_clock_ms(env->wall_clock_ms() + 3'600'000);  // wall-clock jumps do not expire it
  env->advance_ns(30'000'000'000);                            // exactly 30 s idle: kept
  EXPECT_FALSE(r.accept(base::Bytes(3, 0), "p"));             // a bad fragment still runs the sweep
  EXPECT_EQ(r.open_assemblies(), 1u);
  env->advance_ns(1);
  EXPECT_FALSE(r.accept(base::Bytes(3, 0), "p"));
  EXPECT_EQ(r.open_assemblies(), 0u);
  EXPECT_FALSE(listener_called);
  EXPECT_EQ(metrics.lock()->messages_failed, 1u);
}

TEST_F(ReassemblyFixture, ARepeatedFragmentKeepsTheAssemblyAlive) {
  auto f = cut(300, 185, kId, 1);
  ASSERT_FALSE(r.accept(f[0], "p").value());
  env->advance_ns(20'000'000'000);
  ASSERT_FALSE(r.accept(f[0], "p").value());  // repeated: dropped, but the sender is alive
  env->advance_ns(20'000'000'000);            // 40 s since the first copy, 20 s since the repeat
  EXPECT_FALSE(r.accept(base::Bytes(3, 0), "p"));
  EXPECT_EQ(r.open_assemblies(), 1u);
  EXPECT_FALSE(r.accept(f[1], "p").value());
  auto done = r.accept(f[2], "p").value();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, join_payloads(f));
  EXPECT_EQ(metrics.lock()->messages_failed, 0u);
}

// Latency runs from a message's first fragment to its completion. The first sample, 100 ms, is
// taken as it is; the second is 0 ms and brings the figure to 70, so the earlier value weighs
// seven tenths, where a plain mean would give 50.
TEST_F(ReassemblyFixture, LatencyAverage) {
  auto a = cut(300, 185, id_of(1), 1);
  r.accept(a[0], "p");
  env->advance_ms(100);
  r.accept(a[1], "p");
  ASSERT_TRUE(r.accept(a[2], "p").value());
  EXPECT_EQ(metrics.lock()->latency_ms, 100u);
  auto b = cut(300, 185, id_of(2), 1);
  for (const auto& f : b) r.accept(f, "p");
  EXPECT_EQ(metrics.lock()->latency_ms, 70u);
}

// 1 of 8 is 12.5 percent and must give 13, where rounding half to even would give 12. A count of
// zero gives 0 instead of a division by zero.
TEST(BleCompletion, PercentRoundsHalfAway) {
  FragmentAssembly a;
  a.fragment_count = 8;
  a.stored = 1;  // 12.5
  EXPECT_EQ(assembly_completion_percent(a), 13);
  a.fragment_count = 0;
  EXPECT_EQ(assembly_completion_percent(a), 0);
}

}  // namespace
}  // namespace kestrane::transport
