/*
 * Builds sorted tables from random key/value sets and checks that lookups, scans run from both
 * ends, block reuse and LZ4 framing give back what went in. A std::map is the model: its key order
 * is both the order in which entries reach the builder and the order scans are compared with. The
 * random tests use fixed seeds so that a failure repeats, and one generator feeds both the data
 * and the scans, so an extra draw shifts all that follow it. The last test passes frames through
 * the lz4 tool in both directions, using temporary files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <lz4frame.h>
#include <unistd.h>

#include "engine/common/checksum.h"
#include "engine/sstable_file.h"
#include "engine/kv_store/compress.h"
#include "engine/kv_store/sstable.h"
#include "literal_bytes.h"

namespace vorn {
namespace {

using kestrane::base::ByteView;
using kestrane::base::Bytes;
using Entries = std::map<Bytes, Bytes>;

using test_support::b;

// Keys that share prefixes (like the engine's ids), with values from empty
// to larger than a block.
Entries random_entries(std::mt19937_64& rng, std::size_t n) {
  Entries out;
  // Counts distinct keys, not attempts: emplace leaves the map alone when a key is already there,
  // so the loop runs until exactly n different keys exist.
  while (out.size() < n) {
    Bytes key;
    // Kind 0 starts with 300 to 304 equal bytes, more than one byte can count. Kind 1 draws from
    // three byte values, so short keys often share prefixes or are prefixes of each other. Kinds 2
    // and 3 use the full byte range.
    std::size_t kind = rng() % 4;
    if (kind == 0) key.assign(300 + rng() % 5, 'p');  // long shared prefix
    // At least one byte is added, so no key is empty.
    for (std::size_t i = 0, len = 1 + rng() % 14; i < len; ++i) key.push_back(static_cast<std::uint8_t>(rng() % (kind == 1 ? 3 : 256)));
    // About one value in fifty has 5000 to 74999 bytes, above the 4096-byte block size the tests
    // build with; the rest have 0 to 199.
    std::size_t vlen = rng() % 50 == 0 ? 5000 + rng() % 70000 : rng() % 200;
    Bytes value(vlen);
    for (auto& x : value) x = static_cast<std::uint8_t>(rng() % 7);  // compressible
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Keys go in ascending byte order because the map is walked from its start. encode_none defaults
// to true since random_entries makes empty values, which the builder would otherwise drop.
SsTable build_table(const Entries& entries, CompressionType c, bool encode_none = true, std::size_t block_size = 4096) {
  SsTableBuilder builder(block_size, c, encode_none);
  for (const auto& [k, v] : entries) builder.add(k, v);
  return builder.finish();
}

// Empties the iterator and returns its entries in key order. With a, b, c, d and the picks front,
// back, back, front, front holds a, b and back holds d, c; appending back reversed gives a, b, c,
// d.
std::vector<std::pair<Bytes, Bytes>> drain(SsTableIter it, std::mt19937_64& rng) {
  // Alternate the ends at random; the back half is collected in reverse.
  std::vector<std::pair<Bytes, Bytes>> front, back;
  for (;;) {
    bool from_back = rng() % 2;
    auto e = from_back ? it.next_back() : it.next();
    // One end reporting nothing is not taken as the end: the other is asked as well, and an entry
    // it still gives is collected, so a disagreement shows up in the comparison with the model.
    if (!e) e = from_back ? it.next() : it.next_back();
    if (!e) break;
    (from_back ? back : front).emplace_back(e->first, e->second.to_vec());
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

// Queries run on the table imported from the built bytes, not on the builder's own result, so
// writing and parsing are both covered, with and without compression.
TEST(SsTable, RandomKeySetsRoundTrip) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 60; ++round) {
    // At least one entry, since the code below dereferences begin() and takes remainders by
    // entries.size().
    Entries entries = random_entries(rng, 1 + rng() % 400);
    for (CompressionType c : {CompressionType::None, CompressionType::LZ4}) {
      SsTable built = build_table(entries, c);
      auto imported = SsTable::import(built.data(), true);
      ASSERT_TRUE(imported.has_value()) << imported.error().display();
      const SsTable& t = *imported;
      EXPECT_EQ(t.block_count(), built.block_count());
      for (const auto& [k, v] : entries) {
        auto got = t.get(k);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->to_vec(), v);
      }
      // A stored key with one byte added: a lookup that compared no further than the stored key
      // would wrongly match. The random set may really contain it, hence the guard.
      Bytes missing = entries.begin()->first;
      missing.push_back(0xFF);
      if (!entries.contains(missing)) {
        EXPECT_FALSE(t.get(missing).has_value());
      }
      auto all = drain(SsTableIter(t, KeyBound::unbounded(), KeyBound::unbounded()), rng);
      // Sizes must agree before the walk, or e could run past the end of the model.
      ASSERT_EQ(all.size(), entries.size());
      auto e = entries.begin();
      for (std::size_t i = 0; i < all.size(); ++i, ++e) ASSERT_EQ(all[i].first, e->first);
      // Bounded scans against the model.
      for (int q = 0; q < 20; ++q) {
        auto lo = std::next(entries.begin(), static_cast<std::ptrdiff_t>(rng() % entries.size()))->first;
        auto hi = std::next(entries.begin(), static_cast<std::ptrdiff_t>(rng() % entries.size()))->first;
        if (lo > hi) std::swap(lo, hi);
        bool ex_lo = rng() % 2, ex_hi = rng() % 2;
        // The same key excluded at both ends becomes (k, k], for which the filter below also
        // yields an empty list.
        if (lo == hi && ex_lo && ex_hi) ex_hi = false;
        KeyBound s = ex_lo ? KeyBound::excluded(lo) : KeyBound::included(lo);
        KeyBound en = ex_hi ? KeyBound::excluded(hi) : KeyBound::included(hi);
        std::vector<Bytes> want;
        for (const auto& [k, v] : entries) {
          if ((ex_lo ? k > lo : k >= lo) && (ex_hi ? k < hi : k <= hi)) want.push_back(k);
        }
        auto got = drain(SsTableIter(t, s, en), rng);
        ASSERT_EQ(got.size(), want.size()) << "excluded bounds " << ex_lo << ex_hi;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, want[i]);
      }
    }
  }
}

TEST(SsTable, EmptyValuesAreDroppedUnlessAsked) {
  Entries e{{b("a"), {}}, {b("b"), b("x")}};
  SsTable dropped = build_table(e, CompressionType::None, false);
  EXPECT_FALSE(dropped.get(b("a")).has_value());
  SsTable kept = build_table(e, CompressionType::None, true);
  ASSERT_TRUE(kept.get(b("a")).has_value());
  EXPECT_TRUE(kept.get(b("a"))->empty());
  // A builder that was given no entries still finishes into a table file, of 17 bytes.
  SsTableBuilder none(4096, CompressionType::None, false);
  SsTable empty = none.finish();
  EXPECT_EQ(empty.data().size(), 17u);
}

// Hands the blocks of an imported table to a new builder in index order. Comparing whole files
// covers the metas and offsets too, so the block size and compression must equal those build_table
// used for the first table.
TEST(SsTable, ReusesEncodedBlocks) {
  std::mt19937_64 rng(9);
  Entries entries = random_entries(rng, 500);
  SsTable first = build_table(entries, CompressionType::LZ4);
  auto imported = *SsTable::import(first.data(), true);
  SsTableBuilder again(4096, CompressionType::LZ4, true);
  for (std::size_t i = 0; i < imported.block_count(); ++i) again.add_new_block(imported.get_block(i));
  SsTable copy = again.finish();
  EXPECT_EQ(copy.data().to_vec(), first.data().to_vec());
}

// The frames come from a context each thread keeps: they must be the bytes
// the library's one-shot call writes for the block size chosen before, for
// any input size and after frames of any other size.
TEST(SsTable, Lz4FramesMatchTheOneShotEncoder) {
  auto one_shot = [](ByteView in) {
    LZ4F_preferences_t prefs{};
    // The smallest class that holds the input, skipping 1 MB: 65536 bytes take 64 KB, 65537 take
    // 256 KB and 262145 take 4 MB.
    prefs.frameInfo.blockSizeID = in.size() <= 65536 ? LZ4F_max64KB : in.size() <= 262144 ? LZ4F_max256KB : LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.compressionLevel = 4;
    // The one-shot call refuses a buffer smaller than this bound, and the bound depends on the
    // preferences, so both calls get the same ones.
    Bytes out(LZ4F_compressFrameBound(in.size(), &prefs));
    const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
    EXPECT_FALSE(LZ4F_isError(n));
    // On failure n is an error code, not a length, and must not reach resize.
    out.resize(LZ4F_isError(n) ? 0 : n);
    return out;
  };
  std::mt19937_64 rng(12);
  auto input = [&](std::size_t n) {
    Bytes in(n);
    // Runs of three equal bytes that repeat every 183, with about one in eight replaced by a
    // random byte, so the data compresses but not trivially.
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() : i / 3 % 61);
    return in;
  };
  // Each block-size boundary and both sides of it; then the same sizes in
  // the other order, so each frame follows one of another size.
  std::vector<std::size_t> sizes = {0, 1, 700, 65536, 65537, 262144, 262145, 1u << 20, (1u << 20) + 1, 3u << 20};
  const std::vector<std::size_t> forward = sizes;
  sizes.insert(sizes.end(), forward.rbegin(), forward.rend());
  for (std::size_t n : sizes) {
    const Bytes in = input(n);
    Bytes frame = {0xEE};  // appended after what is there
    compress_into(frame, in, CompressionType::LZ4);
    EXPECT_EQ(Bytes(frame.begin() + 1, frame.end()), one_shot(in)) << n << " bytes";
    Bytes back;
    // The last argument is the exact input length, so output that just reaches it has to be
    // accepted.
    ASSERT_TRUE(decompress_into(back, ByteView(frame).subspan(1), CompressionType::LZ4, n).has_value()) << n;
    EXPECT_EQ(back, in) << n << " bytes";
  }
}

// ---- the lz4 command-line tool reads our frames and we read its frames
bool have_lz4() { return std::system("lz4 --version >/dev/null 2>&1") == 0; }

// Named per process: test runs of several builds share the temporary directory.
std::string temp_path(const char* name) {
  return ::testing::TempDir() + "kestrane_sstable_" + std::to_string(::getpid()) + "_" + name;
}

// Gives empty bytes when the file can't be opened, which a comparison with real content then
// catches.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is flushed and closed on return, so the tool started next sees the whole file.
void write_file(const std::string& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(SsTable, Lz4CommandLineInterop) {
  if (!have_lz4()) GTEST_SKIP() << "lz4 tool not installed";
  std::mt19937_64 rng(4);
  Entries entries = random_entries(rng, 300);
  SsTable t = build_table(entries, CompressionType::LZ4);
  int compressed = 0;
  for (std::size_t i = 0; i < t.block_count(); ++i) {
    const BlockMeta& m = t.metas()[i];
    // Blocks not marked LZ4 are passed over; the count checked after the loop keeps the test from
    // passing without having tried a frame.
    if (m.compression_type != CompressionType::LZ4) continue;
    ++compressed;
    // A block runs to the next block's offset, or to the meta section for the last one, and its
    // final 4 bytes are the checksum. With offsets 5 and 105 the frame is 105 - 5 - 4 = 96 bytes.
    std::size_t end = i + 1 < t.block_count() ? t.metas()[i + 1].offset : t.meta_offset();
    ByteView frame = t.data().view().subspan(m.offset, end - m.offset - 4);
    std::string in = temp_path("block.lz4"), out = temp_path("block.raw");
    write_file(in, frame);
    ASSERT_EQ(std::system(("lz4 -d -q -f " + in + " " + out).c_str()), 0);
    Bytes body = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    Bytes expect;
    std::shared_ptr<const Block> block = t.get_block(i);
    ASSERT_TRUE(decompress_into(expect, frame, CompressionType::LZ4, kMaxLargeBlockValue).has_value());
    EXPECT_EQ(body, expect);
  }
  EXPECT_GT(compressed, 0);

  // A table whose blocks are frames made by the tool (with its content
  // checksum, content size and linked blocks) reads back.
  SsTable raw = build_table(entries, CompressionType::None);
  std::vector<std::pair<Bytes, BlockMeta>> blocks;
  for (std::size_t i = 0; i < raw.block_count(); ++i) {
    BlockMeta m = raw.metas()[i];
    std::size_t end = i + 1 < raw.block_count() ? raw.metas()[i + 1].offset : raw.meta_offset();
    ByteView body = raw.data().view().subspan(m.offset, end - m.offset - 4);
    std::string in = temp_path("body.raw"), out = temp_path("body.lz4");
    write_file(in, body);
    ASSERT_EQ(std::system(("lz4 -q -f --content-size -BD " + in + " " + out).c_str()), 0);
    // The other meta fields still describe the same entries. The offset is stale now that the body
    // has another length, and assemble_table overwrites it.
    m.compression_type = CompressionType::LZ4;
    blocks.emplace_back(read_file(out), m);
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
  Bytes file = test_support::assemble_table(std::move(blocks));
  auto imported = SsTable::import(SharedBytes::copy_of(file), true);
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  for (const auto& [k, v] : entries) ASSERT_EQ(imported->get(k)->to_vec(), v);
}

}  // namespace
}  // namespace vorn
