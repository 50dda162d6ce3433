/*
 * Checks the two encodings of a file chunk, binary and JSON. In the binary form each string and
 * the data follow a 32-bit length, and the numbers have fixed widths, all little-endian. The
 * decoder works from front to back and reports the first thing wrong, so the error tests build
 * inputs that are sound up to one chosen point. The JSON form may be an object or an array in
 * field order, with the data in base64.
 */
#include "file_transfer/file_chunk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::file_transfer {
namespace {

// Writes a length without going through the encoder, so tests can forge ones it would not produce.
// The lowest byte goes first: 4097 (0x1001) becomes 01 10 00 00.
void put_le32(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The error tests below cut this chunk's encoding at fixed offsets. Changing the length of the id,
// name, data or checksum moves those offsets.
FileChunk sample_chunk() {
  return FileChunk{"file-1", "photo.jpg", 10, 2, 1, base::Bytes{1, 2, 3, 4, 5}, std::string(64, 'a')};
}

TEST(FileChunkBinary, RoundTripAndExactLength) {
  const FileChunk chunk = sample_chunk();
  const auto bytes = chunk.encode_binary();
  // The fixed part is 32 bytes: four 4-byte lengths, the 8-byte file size and two 4-byte counters.
  // With 6 bytes of id, 9 of name, 5 of data and 64 of checksum the total is 116.
  EXPECT_EQ(bytes.size(), 32u + 6 + 9 + 5 + 64);
  EXPECT_EQ(bytes.size(), chunk.encoded_size());
  auto back = FileChunk::decode_binary(bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, chunk);

  // Trailing bytes are ignored; empty data and odd counters still decode.
  auto longer = bytes;
  longer.insert(longer.end(), {9, 9, 9});
  EXPECT_EQ(FileChunk::decode_binary(longer).value(), chunk);
  // Chunk 7 of 0 decodes, so a successful decode does not mean the index is within the total. Code
  // that uses the index has to check it.
  FileChunk odd{"", "", 0, 0, 7, {}, ""};
  EXPECT_EQ(FileChunk::decode_binary(odd.encode_binary()).value(), odd);
}

TEST(FileChunkBinary, LayoutIsLittleEndianInDeclaredOrder) {
  // The bytes within the file size and within the total are all different, so a wrong byte order
  // or two swapped fields would show in the expected bytes.
  FileChunk chunk{"ab", "c", 0x0102030405060708ULL, 0x0A0B0C0D, 3, base::Bytes{0xEE}, "f"};
  const base::Bytes expected = {2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c', 8, 7, 6, 5, 4, 3, 2, 1,
                                0x0D, 0x0C, 0x0B, 0x0A, 3, 0, 0, 0, 1, 0, 0, 0, 0xEE, 1, 0, 0, 0, 'f'};
  EXPECT_EQ(chunk.encode_binary(), expected);
}

// A valid encoding cut to `length` bytes.
base::Bytes cut(const base::Bytes& bytes, std::size_t length) { return {bytes.begin(), bytes.begin() + length}; }

TEST(FileChunkBinary, DecodeErrorsInReadingOrder) {
  const auto full = sample_chunk().encode_binary();
  // Offsets in `full`: id length 0, id 4, name length 10, name 14, file_size 23,
  // total 31, index 35, data length 39, data 43, checksum length 48, checksum 52.
  base::Bytes big_id;
  put_le32(big_id, 4097);
  // Keeps everything before the name length and then appends a forged one. The input ends there,
  // yet the error expected is the cap, so a length must be judged before its bytes are looked for.
  // The data and checksum cases work the same way.
  base::Bytes big_name = cut(full, 10);
  put_le32(big_name, 4097);
  base::Bytes big_data = cut(full, 39);
  put_le32(big_data, 134'217'729);
  base::Bytes big_checksum = cut(full, 48);
  put_le32(big_checksum, 4097);
  base::Bytes bad_id;
  put_le32(bad_id, 2);
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it, hence one bad byte at index 0.
  // The input stops after the id, so the text must be checked before the name length is read;
  // otherwise the error would be about missing data.
  bad_id.insert(bad_id.end(), {0xC3, 0x28});
  base::Bytes bad_checksum = cut(full, 48);
  put_le32(bad_checksum, 1);
  bad_checksum.push_back(0xFF);

  struct Case {
    const char* name;
    base::Bytes input;
    std::string display;
  };
  // Each cut lands inside the field it is named for. For example, 6 bytes leave the id length and
  // two of its six bytes, and 12 leave two of the four bytes of the name length.
  const std::vector<Case> cases = {
      {"empty", {}, "unexpected end of data reading u32"},
      {"three bytes", {1, 0, 0}, "unexpected end of data reading u32"},
      {"id too long", big_id, "file_id_len 4097 exceeds maximum 4096"},
      {"inside id", cut(full, 6), "unexpected end of data reading bytes"},
      {"inside name length", cut(full, 12), "unexpected end of data reading u32"},
      {"name too long", big_name, "file_name_len 4097 exceeds maximum 4096"},
      {"inside name", cut(full, 20), "unexpected end of data reading bytes"},
      {"inside file_size", cut(full, 27), "unexpected end of data reading u64"},
      {"inside total_chunks", cut(full, 33), "unexpected end of data reading u32"},
      {"inside chunk_index", cut(full, 37), "unexpected end of data reading u32"},
      {"inside data length", cut(full, 41), "unexpected end of data reading u32"},
      {"data too long", big_data, "chunk_data_len 134217729 exceeds maximum 134217728"},
      {"inside data", cut(full, 45), "unexpected end of data reading bytes"},
      {"inside checksum length", cut(full, 50), "unexpected end of data reading u32"},
      {"checksum too long", big_checksum, "checksum_len 4097 exceeds maximum 4096"},
      {"inside checksum", cut(full, 60), "unexpected end of data reading bytes"},
      {"id not UTF-8", bad_id, "invalid file_id UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"checksum not UTF-8", bad_checksum, "invalid checksum UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = FileChunk::decode_binary(c.input);
    // Ends the test here on an unexpected success, since error() may only be called on a failed
    // result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(FileChunkBinary, CapsAreInclusive) {
  // All three strings sit exactly on their cap of 4096 bytes and must survive the round trip.
  FileChunk chunk{std::string(4096, 'i'), std::string(4096, 'n'), 1, 1, 0, {7}, std::string(4096, 'c')};
  EXPECT_EQ(FileChunk::decode_binary(chunk.encode_binary()).value(), chunk);
  // A data length of exactly the cap passes the cap and then fails on the missing bytes.
  base::Bytes at_cap = cut(sample_chunk().encode_binary(), 39);
  // 134,217,728 is 128 * 1024 * 1024. Ending the input right after the length tests the cap
  // without building data of that size.
  put_le32(at_cap, 134'217'728);
  EXPECT_EQ(FileChunk::decode_binary(at_cap).error().display(), "unexpected end of data reading bytes");
}

TEST(FileChunkJson, ObjectAndArrayForms) {
  // "YWJj" in the cases below is base64 for the three bytes "abc", which matches the file size of
  // 3.
  const FileChunk expected{"f", "n.txt", 3, 1, 0, base::Bytes{'a', 'b', 'c'}, "sum"};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Unknown members and trailing white space are tolerated, while missing or repeated members, a
  // short array and text after the value are not. 4294967296 is 2^32, one more than a 32-bit
  // counter can hold.
  const std::vector<Case> cases = {
      {"object", R"({"file_id":"f","file_name":"n.txt","file_size":3,"total_chunks":1,"chunk_index":0,)"
                 R"("chunk_data":"YWJj","file_checksum":"sum"})", true},
      {"extra member skipped", R"({"caption":"x","file_id":"f","file_name":"n.txt","file_size":3,"total_chunks":1,)"
                               R"("chunk_index":0,"chunk_data":"YWJj","file_checksum":"sum"} )", true},
      {"array", R"(["f","n.txt",3,1,0,"YWJj","sum"])", true},
      {"missing checksum", R"({"file_id":"f","file_name":"n.txt","file_size":3,"total_chunks":1,"chunk_index":0,)"
                           R"("chunk_data":"YWJj"})", false},
      {"duplicate member", R"({"file_id":"f","file_id":"g","file_name":"n.txt","file_size":3,"total_chunks":1,)"
                           R"("chunk_index":0,"chunk_data":"YWJj","file_checksum":"sum"})", false},
      {"trailing text", R"(["f","n.txt",3,1,0,"YWJj","sum"] x)", false},
      {"total_chunks over u32", R"(["f","n.txt",3,4294967296,0,"YWJj","sum"])", false},
      {"short array", R"(["f","n.txt",3,1,0,"YWJj"])", false},
  };
  for (const auto& c : cases) {
    auto r = FileChunk::from_json(c.text);
    // Must stop the test on a mismatch, because the accepted cases dereference the result next.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, expected) << c.name;
    }
  }

  // Base64 must be padded: "YQ==" reads, "YQ" does not.
  auto padded = FileChunk::from_json(R"(["f","n",1,1,0,"YQ==","s"])");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->chunk_data, base::Bytes{'a'});
  EXPECT_FALSE(FileChunk::from_json(R"(["f","n",1,1,0,"YQ","s"])"));
}

}  // namespace
}  // namespace kestrane::file_transfer
