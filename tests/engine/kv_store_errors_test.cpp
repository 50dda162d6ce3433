// Every refusal of the sorted-table and blob readers, on the malformed input
// that should cause it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include <functional>
#include <string>

#include "crypto/md5.h"
#include "engine/common/checksum.h"
#include "engine/encoding/blob.h"
#include "engine/kv_store/block.h"
#include "engine/kv_store/mem_store.h"
#include "engine/kv_store/sstable.h"
#include "engine/sstable_file.h"
#include "literal_bytes.h"

namespace vorn {
namespace {

using kestrane::base::ByteView;
using kestrane::base::Bytes;
using test_support::assemble_table;

using test_support::b;

// A normal block body: entries, offsets, count.
Bytes normal_body(std::vector<Bytes> entries) {
  // The first entry is a bare value, since its key is given apart from the body. For the entries
  // "v" and later_entry(0, "k", "w"), 1 and 5 bytes long, the offsets are 0 and 1 and the count is
  // 2, which makes 12 bytes in all.
  Bytes body;
  std::vector<std::uint16_t> offsets;
  for (const Bytes& e : entries) {
    // Taken before the entry is appended, so it is the entry's start, counted from the start of
    // the body. It must fit 16 bits.
    offsets.push_back(static_cast<std::uint16_t>(body.size()));
    body.insert(body.end(), e.begin(), e.end());
  }
  for (auto o : offsets) put_u16_le(body, o);
  put_u16_le(body, static_cast<std::uint16_t>(offsets.size()));
  return body;
}
// Entry i >= 1: prefix length, suffix length, suffix, value.
Bytes later_entry(std::uint8_t prefix, std::string_view suffix, std::string_view value) {
  // The prefix length says how many bytes to take from the block's first key. The value has no
  // length of its own and runs to the end of the entry: (0, "b", "2") gives 0, 1, 0, 'b', '2'.
  Bytes e{prefix};
  put_u16_le(e, static_cast<std::uint16_t>(suffix.size()));
  e.insert(e.end(), suffix.begin(), suffix.end());
  e.insert(e.end(), value.begin(), value.end());
  return e;
}
Bytes with_checksum(Bytes body) {
  // The hash is computed before the call appends anything, so it covers the body alone.
  put_u32_le(body, vorn_xxh32(body));
  return body;
}

// Decodes the body behind a matching checksum, so a refusal is due to the body and the arguments.
// Success and failure both come back as text, which lets a case table compare a single string.
std::string block_error(Bytes body, bool large = false, std::string_view first = "k",
                        CompressionType c = CompressionType::None) {
  auto r = Block::decode(SharedBytes::copy_of(with_checksum(std::move(body))), large, b(first), c);
  return r ? "decoded" : r.error().display();
}

// Each case breaks one rule of the block layout, and the two that decode show that the helpers
// build acceptable input. A large block has no offsets or count to check, so its checksum alone,
// with an empty body, is enough.
TEST(SortedTableErrors, BlockDecode) {
  const std::string invalid = "Decode error: (Invalid bytes)";
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"count 0", [] { return block_error(Bytes{0, 0}); }, invalid},
      {"too short", [] { return block_error(Bytes{5}); }, invalid},
      {"offsets backwards",
       [] {
         // Three entries whose offsets are written by hand as 0, 4 and 1. The second entry would
         // start at 4 and end at 1, which normal_body can't produce.
         Bytes body = {'v', 0, 1, 0, 'x', 'w'};
         put_u16_le(body, 0);
         put_u16_le(body, 4);
         put_u16_le(body, 1);
         put_u16_le(body, 3);
         return block_error(body);
       },
       invalid},
      {"keys repeat", [] { return block_error(normal_body({b("v"), later_entry(0, "k", "w")})); }, invalid},
      {"keys decrease", [] { return block_error(normal_body({b("v"), later_entry(0, "a", "w")}), false, "m"); }, invalid},
      {"entry under 3 bytes", [] { return block_error(normal_body({b("v"), Bytes{0, 1}})); }, invalid},
      {"prefix longer than the first key", [] { return block_error(normal_body({b("v"), later_entry(5, "x", "")})); }, invalid},
      {"suffix past the entry", [] {
         // The suffix claims 9 bytes, but only 'z' follows.
         Bytes e{0};
         put_u16_le(e, 9);
         e.push_back('z');
         return block_error(normal_body({b("v"), e}));
       }, invalid},
      {"empty first key", [] { return block_error(normal_body({b("v")}), false, ""); }, invalid},
      {"no body at all", [] {
         // Calls the decoder directly because block_error would append a checksum. Three bytes are
         // too few even for the checksum.
         auto r = Block::decode(SharedBytes::copy_of(Bytes{1, 2, 3}), false, b("k"), CompressionType::None);
         return r ? "decoded" : r.error().display();
       }, invalid},
      {"a broken LZ4 frame", [] { return block_error(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, false, "k", CompressionType::LZ4); },
       "Decode error: (ERROR_frameType_unknown)"},
      {"well formed", [] { return block_error(normal_body({b("v"), later_entry(0, "l", "w")})); }, "decoded"},
      {"a large block of 4 stored bytes", [] { return block_error(Bytes{}, true); }, "decoded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
}

// A frame that inflates past what a block can hold is refused before the
// memory is taken.
TEST(SortedTableErrors, DecompressionIsCapped) {
  // Zeros compress so well that a small frame stands for 300000 bytes. The frame's stored size
  // therefore tells nothing about the memory it needs.
  Bytes zeros(300000, 0);
  Bytes frame;
  compress_into(frame, zeros, CompressionType::LZ4);
  EXPECT_LT(frame.size(), 5000u);
  EXPECT_EQ(block_error(frame, false, "k", CompressionType::LZ4),
            "Decode error: (LZ4 frame inflates past the block size limit)");
  EXPECT_EQ(block_error(frame, true, "k", CompressionType::LZ4), "decoded");  // a large block may hold it
  Bytes out;
  // The cap is one byte below the real size. A failure must also leave the output empty, with no
  // partly inflated data in it.
  EXPECT_FALSE(decompress_into(out, frame, CompressionType::LZ4, 299999).has_value());
  EXPECT_TRUE(out.empty());
  // Half of the frame is missing, so its end is never reached. It is read as a large block because
  // the limit for normal blocks could be hit first.
  Bytes truncated(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
  EXPECT_EQ(block_error(truncated, true, "k", CompressionType::LZ4), "Decode error: (LZ4 frame is truncated)");
}

// The decoders share one frame context per thread: a frame left unfinished
// (truncated, over the cap, corrupt) must not spoil the next one, and the
// three forms agree on results and errors.
TEST(SortedTableErrors, DecodersAgreeAndRecoverAfterBadFrames) {
  // Repeats a 13-character phrase up to 3000 bytes, which gives the compressor matches to work
  // with.
  Bytes text;
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<std::uint8_t>("sorted table "[i % 13]));
  Bytes frame;
  compress_into(frame, text, CompressionType::LZ4);
  Bytes truncated(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
  Bytes corrupt = frame;
  // A flipped byte in the middle need not make decoding fail, so the loop compares the three forms
  // with each other and doesn't demand an error.
  corrupt[frame.size() / 2] ^= 0xff;
  Bytes scratch;
  for (const Bytes* bad : {&truncated, &corrupt}) {
    // A cap of 100 is far below the 3000 bytes of text, while the other cap fits the intact frame
    // exactly.
    for (std::size_t cap : {std::size_t{100}, text.size()}) {
      Bytes into;
      auto a = decompress_into(into, *bad, CompressionType::LZ4, cap);
      // The scratch buffer is shared by all rounds, so what a bad frame leaves in it must not show
      // up in the next view.
      auto v = decompress_view(scratch, *bad, CompressionType::LZ4, cap);
      auto n = decompressed_length(*bad, CompressionType::LZ4, cap);
      ASSERT_EQ(a.has_value(), v.has_value());
      ASSERT_EQ(a.has_value(), n.has_value());
      if (!a) {
        EXPECT_EQ(a.error().display(), v.error().display());
        EXPECT_EQ(a.error().display(), n.error().display());
      }
      // The good frame is read right after the bad one, on the same thread, through each of the
      // three forms. State left over from the bad frame would show here.
      auto view = decompress_view(scratch, frame, CompressionType::LZ4, text.size());
      ASSERT_TRUE(view);
      EXPECT_TRUE(std::equal(view->begin(), view->end(), text.begin(), text.end()));
      Bytes again;
      ASSERT_TRUE(decompress_into(again, frame, CompressionType::LZ4, text.size()));
      EXPECT_EQ(again, text);
      EXPECT_EQ(decompressed_length(frame, CompressionType::LZ4, text.size()).value(), text.size());
    }
  }
  // Data stored without compression obeys the cap too: 3000 bytes against a cap of 2999 are
  // refused.
  EXPECT_EQ(decompressed_length(text, CompressionType::None, text.size() - 1).error().display(),
            "Decode error: (Invalid bytes)");
}

// Our own frames of normal blocks take a direct path; whatever is done to
// such a frame, it must decode, or fail with the same text, exactly as the
// frame decoder alone does.
TEST(SortedTableErrors, DirectFramePathMatchesTheFrameDecoder) {
  // The fixed seed makes each run try the same variants, so a failure can be repeated.
  std::mt19937_64 rng(11);
  Bytes body;
  // Of every 97 bytes the first 60 follow a repeating pattern of seven letters and the other 37
  // are random. The frames thus mix data that compresses with data that doesn't.
  for (int i = 0; i < 70000; ++i) body.push_back(static_cast<std::uint8_t>(i % 97 < 60 ? 'a' + i % 7 : rng()));
  Bytes scratch;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{65536}}) {
    Bytes frame;
    compress_into(frame, ByteView(body).first(size), CompressionType::LZ4);
    // The remainder by 4 picks the kind of change, so each size gets 100 variants of each kind.
    for (int round = 0; round < 400; ++round) {
      Bytes variant = frame;
      switch (round % 4) {
        case 0:  // flip a byte
          // The mask is between 1 and 255, never 0, so the byte is certain to change.
          if (!variant.empty()) variant[rng() % variant.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
          break;
        case 1:  // cut it short
          // The new length runs from 0 up to and including the full length, so now and then
          // nothing is cut.
          variant.resize(rng() % (variant.size() + 1));
          break;
        case 2:  // trailing bytes
          variant.push_back(static_cast<std::uint8_t>(rng()));
          break;
        default:  // as it is
          break;
      }
      // An exact fit, a cap that is too small unless the size is 0, and the limit for normal
      // blocks.
      for (std::size_t cap : {size, size / 2, kMaxNormalBlockBody}) {
        Bytes expect;
        // This result is the reference. The view must succeed on the same variants with the same
        // bytes, or fail with the same text.
        auto a = decompress_into(expect, variant, CompressionType::LZ4, cap);
        auto v = decompress_view(scratch, variant, CompressionType::LZ4, cap);
        ASSERT_EQ(a.has_value(), v.has_value()) << size << " " << round << " " << cap;
        if (a) {
          EXPECT_TRUE(std::equal(v->begin(), v->end(), expect.begin(), expect.end()));
        } else {
          EXPECT_EQ(a.error().display(), v.error().display());
        }
      }
    }
  }
}

// One block with the keys "a" and "b", described correctly by its metadata. The import cases
// damage copies of this table.
Bytes good_table() {
  BlockMeta m;
  m.first_key = b("a");
  m.last_key = b("b");
  return assemble_table({{normal_body({b("1"), later_entry(0, "b", "2")}), m}});
}

// With verify off, checksums of blocks are not compared, but the structure of the blocks still is.
std::string import_error(Bytes file, bool verify = true) {
  auto r = SsTable::import(SharedBytes::copy_of(file), verify);
  return r ? "imported" : r.error().display();
}

// Covers the file from its header through the metadata to the blocks. Most cases change one thing
// in a good table, so the expected text tells which check refused it.
TEST(SortedTableErrors, FileImport) {
  const std::string invalid = "Decode error: (Invalid bytes)";
  const std::string mismatch = "Decode error: Checksum mismatch. The data is corrupted.";
  Bytes good = good_table();
  // The last four bytes hold the offset of the meta section. That section is a 4-byte count, the
  // metas and a 4-byte checksum.
  std::size_t meta_offset = read_u32_le(&good[good.size() - 4]);
  auto patched = [&](std::size_t at, std::uint8_t v) {
    Bytes f = good;
    f[at] = v;
    return f;
  };
  // Only the trailing offset is replaced. With L as the file length, L - 4 points at the trailer
  // itself, and L - 7 leaves 3 bytes for the whole section, fewer than the count needs.
  auto with_meta_offset = [&](std::uint32_t off) {
    Bytes f = good;
    f.resize(f.size() - 4);
    put_u32_le(f, off);
    return f;
  };
  // Overwrites the count in little-endian order. The meta checksum starts after the count, so
  // these cases end in the invalid bytes error and not in a mismatch.
  auto with_count = [&](std::uint32_t n) {
    Bytes f = good;
    for (int i = 0; i < 4; ++i) f[meta_offset + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return f;
  };
  // The codes 2 and 3 are cast in from numbers. One goes through a large block and the other
  // through a normal one, so both kinds are seen to refuse an unknown code.
  BlockMeta large;
  large.is_large = true;
  large.first_key = b("a");
  large.compression_type = static_cast<CompressionType>(2);
  BlockMeta bad_code;
  bad_code.first_key = b("a");
  bad_code.last_key = b("a");
  bad_code.compression_type = static_cast<CompressionType>(3);
  // The block under this metadata holds only the key "a", so the last key "z" can't be right.
  BlockMeta wrong_last;
  wrong_last.first_key = b("a");
  wrong_last.last_key = b("z");
  struct Case {
    const char* what;
    Bytes file;
    std::string want;
    bool verify = true;
  } cases[] = {
      {"good", good, "imported"},
      {"8 bytes", Bytes(8, 'V'), "Decode error: (Invalid sstable bytes)"},
      {"wrong magic", patched(0, 'v'), "Decode error: (Invalid magic number)"},
      {"schema 1", patched(4, 1), "Decode error: (Invalid schema version 1!, current support max version is 0)"},
      {"meta offset at L - 4", with_meta_offset(static_cast<std::uint32_t>(good.size() - 4)), invalid},
      {"meta section of 3 bytes", with_meta_offset(static_cast<std::uint32_t>(good.size() - 7)), invalid},
      {"10,000,001 blocks", with_count(10'000'001), invalid},
      {"more metas than bytes", with_count(9), invalid},
      {"meta checksum", patched(meta_offset + 10, 'z'), mismatch},
      {"block checksum", patched(5, '9'), mismatch},
      {"block checksum unchecked", patched(5, '9'), "imported", false},
      {"large block, code 2", assemble_table({{Bytes{'x'}, large}}), "Decode error: (Invalid compression type: 2)"},
      {"code 3", assemble_table({{normal_body({b("1")}), bad_code}}), "Decode error: (Invalid compression type: 3)"},
      {"no blocks", assemble_table({}), invalid},
      {"meta's last key is not the block's", assemble_table({{normal_body({b("1")}), wrong_last}}), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(import_error(c.file, c.verify), c.want) << c.what;

  // Offsets of blocks: the first at 5 or later, each at least 4 bytes.
  Bytes shifted = good;
  // The first meta follows the 4-byte count and begins with its block's offset. The block starts
  // at 5, right after the header, and writing 4 would place it inside the header.
  std::size_t offset_field = meta_offset + 4;
  shifted[offset_field] = 4;
  EXPECT_EQ(import_error(shifted), mismatch);  // the meta checksum covers the offsets
  Bytes rechecked = shifted;
  // Leaves out the 8 bytes at the end, which are the checksum and the meta offset, and everything
  // up to and including the count.
  std::size_t metas_len = good.size() - 8 - (meta_offset + 4);
  // With the checksum made to match the changed offset, the import gets past the mismatch and the
  // refusal comes from the range check on offsets.
  std::uint32_t sum = vorn_xxh32(ByteView(rechecked).subspan(meta_offset + 4, metas_len));
  for (int i = 0; i < 4; ++i) rechecked[good.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  EXPECT_EQ(import_error(rechecked), invalid);

  // The store passes the same error on as plain text, and a failed import leaves no table behind.
  MemKvStore store;
  auto r = store.import_all(SharedBytes::copy_of(patched(0, 'X')));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Decode error: (Invalid magic number)");
  EXPECT_EQ(store.table_count(), 0u);
}

// Each block's checksum is checked as the block is decoded; a bad checksum
// anywhere still wins over a broken block before it, and a corrupt block
// is refused whether or not a broken one came first.
TEST(SortedTableErrors, BlockChecksumsWinOverAnEarlierBrokenBlock) {
  const std::string invalid = "Decode error: (Invalid bytes)";
  const std::string mismatch = "Decode error: Checksum mismatch. The data is corrupted.";
  auto meta = [](const char* first, const char* last) {
    BlockMeta m;
    m.first_key = b(first);
    m.last_key = b(last);
    return m;
  };
  // The second block holds only the key "c". Passing "d" makes its metadata wrong while all
  // checksums stay right, so the block is broken without being corrupt.
  auto table = [&](const char* second_last) {
    return assemble_table({{normal_body({b("1"), later_entry(0, "b", "2")}), meta("a", "b")},
                           {normal_body({b("3")}), meta("c", second_last)},
                           {normal_body({b("4"), later_entry(0, "y", "5")}), meta("x", "y")}});
  };
  // The last block's checksum sits just before the meta section.
  auto with_bad_last_checksum = [](Bytes f) {
    // The trailer gives the start of the meta section, and the byte before it is the last one of
    // the final block's checksum.
    f[read_u32_le(&f[f.size() - 4]) - 1] ^= 1;
    return f;
  };
  // A flipped byte inside the first block's body: its checksum no longer holds.
  auto with_bad_first_body = [](Bytes f) {
    // Byte 5 is the first value and byte 6 the prefix length of the second entry. Changing it from
    // 0 to 1 turns the key "b" into "ab", which also contradicts the metadata, yet the mismatch
    // must be the error reported.
    f[6] ^= 1;
    return f;
  };
  // The pairs with and without verify show the order: the same file gives a mismatch when
  // checksums are compared and the error of the broken block when they are not.
  struct Case {
    const char* what;
    Bytes file;
    bool verify;
    std::string want;
  } cases[] = {
      {"all good", table("c"), true, "imported"},
      {"second block broken", table("d"), true, invalid},
      {"second block broken, unverified", table("d"), false, invalid},
      {"broken, then a bad checksum", with_bad_last_checksum(table("d")), true, mismatch},
      {"broken, then a bad checksum, unverified", with_bad_last_checksum(table("d")), false, invalid},
      {"bad checksum only", with_bad_last_checksum(table("c")), true, mismatch},
      {"bad checksum only, unverified", with_bad_last_checksum(table("c")), false, "imported"},
      {"corrupt first body", with_bad_first_body(table("c")), true, mismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(import_error(c.file, c.verify), c.want) << c.what;

  // A compressed table with one stored byte flipped in each block in turn is refused.
  Bytes text;
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<std::uint8_t>("note list draft "[i % 16]));
  // Values of 3000 bytes against a block size of 4096 spread the 40 entries over many blocks.
  SsTableBuilder builder(4096, CompressionType::LZ4, false);
  for (int i = 0; i < 40; ++i) builder.add(b(fmt::format("key{:04}", i)), text);
  SsTable built = builder.finish();
  // The loop should reach blocks in the middle as well as the first and last, and the next line
  // needs a block at index 1.
  ASSERT_GT(built.block_count(), 2u);
  ASSERT_EQ(built.metas()[1].compression_type, CompressionType::LZ4);
  Bytes file(built.data().view().begin(), built.data().view().end());
  EXPECT_EQ(import_error(file), "imported");
  for (std::size_t i = 0; i < built.block_count(); ++i) {
    Bytes bad = file;
    // Only one bit changes, inside the stored bytes of block i. The flip may break the LZ4 frame
    // as well, but the checksum error has to be the one returned.
    bad[built.metas()[i].offset + 9] ^= 0x10;
    EXPECT_EQ(import_error(bad), mismatch) << i;
  }
}

// The header takes 22 bytes: magic in 0-3, a checksum field in 4-19 and the mode in 20-21, high
// byte first. The body follows.
TEST(BlobHeader, ChecksAndTexts) {
  auto blob = write_blob_with_header<VornError>(EncodeMode::FastUpdates, 22, [](Bytes& out) -> std::expected<void, VornError> {
    out.push_back(7);
    return {};
  });
  ASSERT_TRUE(blob.has_value());
  ASSERT_EQ(blob->size(), 23u);
  auto h = parse_blob_header(*blob);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->mode, EncodeMode::FastUpdates);
  EXPECT_EQ(h->body.size(), 1u);

  // The size argument does not shape the result: 22 before and 0 here both give a 22-byte header
  // followed by whatever the callback wrote.
  auto empty = write_blob_with_header<VornError>(EncodeMode::FastSnapshot, 0, [](Bytes&) -> std::expected<void, VornError> { return {}; });
  ASSERT_EQ(empty->size(), 22u);
  EXPECT_EQ((*empty)[20], 0);
  EXPECT_EQ((*empty)[21], 3);
  // The sum covers the mode and the body and is stored in bytes 16-19. Bytes 4-15 are outside it,
  // so a change there is still accepted.
  std::uint32_t sum = vorn_xxh32(ByteView(*empty).subspan(20));
  EXPECT_EQ(read_u32_le(&(*empty)[16]), sum);
  EXPECT_TRUE(parse_blob_header(*empty).has_value());

  auto error_of = [](Bytes bytes) {
    auto r = parse_blob_header(bytes);
    return r ? std::string("ok") : r.error().display();
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes x = *blob;
    x[at] = v;
    return x;
  };
  // Changes the mode without updating the checksum. For 255, 256 and 0 the error is about the
  // mode, so that check comes first; 3 is a known mode and gets as far as the mismatch.
  auto mode = [&](std::uint8_t hi, std::uint8_t lo) {
    Bytes x = *blob;
    x[20] = hi;
    x[21] = lo;
    return x;
  };
  Bytes outdated{'v', 'o', 'r', 'n'};
  outdated.resize(20, 0);
  outdated.push_back(0);
  outdated.push_back(1);
  outdated.push_back(9);
  // The older mode uses an MD5 digest of the mode and body. Its 16 bytes fill 4-19, the whole
  // field in which the newer modes keep only a 4-byte sum.
  auto digest = kestrane::crypto::md5(ByteView(outdated).subspan(20));
  std::copy(digest.begin(), digest.end(), outdated.begin() + 4);
  Bytes outdated_bad = outdated;
  // Changes the body after the digest was taken, so the two no longer agree.
  outdated_bad.back() = 8;
  const std::string future = "Decode error: Encoding version \"{}\" is incompatible. Vorn's encoding is backward compatible but "
                             "not forward compatible. Please upgrade the version of Vorn to support this version of the "
                             "exported data.";
  struct Case {
    const char* what;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"21 bytes", Bytes(21, 0), "Decode error: (Invalid import data)"},
      {"upper-case magic", with(0, 'V'), "Decode error: (Invalid magic bytes)"},
      {"Auto", mode(0, 255), "Decode error: (Invalid import mode `Auto` in encoded blob)"},
      {"256", mode(1, 0), fmt::format(fmt::runtime(future), 256)},
      {"0", mode(0, 0), fmt::format(fmt::runtime(future), 0)},
      {"body changed", with(22, 8), "Decode error: Checksum mismatch. The data is corrupted."},
      {"mode changed to 3", mode(0, 3), "Decode error: Checksum mismatch. The data is corrupted."},
      {"unchecked bytes 4-15", with(5, 9), "ok"},
      {"outdated with its digest", outdated, "ok"},
      {"outdated with a wrong digest", outdated_bad, "Decode error: Checksum mismatch. The data is corrupted."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.want) << c.what;

  // The error type is the caller's choice, and an error from the body callback comes back
  // unchanged.
  auto failed = write_blob_with_header<std::string>(EncodeMode::FastUpdates, 22,
                                                    [](Bytes&) -> std::expected<void, std::string> { return std::unexpected("body"); });
  EXPECT_EQ(failed.error(), "body");
}

}  // namespace
}  // namespace vorn
