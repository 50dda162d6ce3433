/*
 * Pins the wire format of a media chunk at two levels: the plaintext, where a flags byte announces
 * optional sections placed before the raw chunk, and the envelope, which puts two magic bytes and
 * a version in front of a sealed message. Expected plaintexts are assembled by hand from the small
 * append helpers, compared with what `build` returns, then parsed back. Refusals are checked by
 * their error text, so wording and the order of checks are part of the contract. The tests share
 * one constant chunk and do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_transfer/file_chunk.h"
#include "file_transfer/media_chunk_envelope.h"
#include "file_transfer/media_chunk_plaintext.h"

namespace kestrane::file_transfer {
namespace {

const FileChunk kMessageChunk{"f", "a.jpg", 3, 2, 0, base::Bytes{1, 2, 3}, "c"};

core::MediaMetadata image_metadata() {
  core::MediaMetadata m;
  m.mime_type = "image/jpeg";
  m.file_name = "a.jpg";
  m.file_size = 3;
  return m;
}

// Metadata whose JSON is exactly `bytes` long.
core::MediaMetadata metadata_of_json_size(std::size_t bytes) {
  // The size is measured with the thumbnail set but empty, so the field's fixed JSON text is
  // already counted. Each 'A' needs no escaping and adds exactly one byte. `bytes` must be at
  // least `base`, because the unsigned subtraction would otherwise wrap to a huge length.
  core::MediaMetadata m = image_metadata();
  m.thumbnail_base64 = "";
  const std::size_t base = m.to_json().size();
  m.thumbnail_base64 = std::string(bytes - base, 'A');
  return m;
}

// Writes the least significant byte first whatever the host's byte order: 262145 is 0x00040001 and
// becomes 01 00 04 00.
void append_u32(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_text(base::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

TEST(MediaChunkPlaintextLayout, ByteExactSections) {
  const base::Bytes chunk = kMessageChunk.encode_binary();
  core::MediaRichExtras caption;
  caption.caption = "hi";
  core::DataPurpose purpose{core::DataPurpose::Snapshot{"doc-1"}};

  MediaChunkSections image{image_metadata(), core::ContentType::Image, std::nullopt, std::nullopt};
  // Flags 0x03 combine 0x01 for metadata and 0x02 for content type. Sections follow in ascending
  // bit order.
  base::Bytes image_bytes{0x03};
  append_u32(image_bytes, static_cast<std::uint32_t>(image_metadata().to_json().size()));
  append_text(image_bytes, image_metadata().to_json());
  // The content type has a one-byte length, unlike the JSON sections with their four-byte ones.
  // The chunk after it has no length at all, so it must come last.
  image_bytes.insert(image_bytes.end(), {5, 'i', 'm', 'a', 'g', 'e'});
  image_bytes.insert(image_bytes.end(), chunk.begin(), chunk.end());

  MediaChunkSections rich{std::nullopt, core::ContentType::File, caption, std::nullopt};
  // 0x06 is 0x02 for content type plus 0x04 for rich extras; with bit 0x01 clear, nothing stands
  // in for the absent metadata.
  base::Bytes rich_bytes{0x06, 4, 'f', 'i', 'l', 'e'};
  append_u32(rich_bytes, static_cast<std::uint32_t>(caption.to_json().size()));
  append_text(rich_bytes, caption.to_json());
  rich_bytes.insert(rich_bytes.end(), chunk.begin(), chunk.end());

  MediaChunkSections data_layer{std::nullopt, core::ContentType::File, caption, purpose};
  // 0x0E adds 0x08 for the data purpose, whose section comes after the rich extras.
  base::Bytes data_bytes{0x0E, 4, 'f', 'i', 'l', 'e'};
  append_u32(data_bytes, static_cast<std::uint32_t>(caption.to_json().size()));
  append_text(data_bytes, caption.to_json());
  append_u32(data_bytes, static_cast<std::uint32_t>(purpose.to_json().size()));
  append_text(data_bytes, purpose.to_json());
  data_bytes.insert(data_bytes.end(), chunk.begin(), chunk.end());

  base::Bytes later_bytes{0x00};
  later_bytes.insert(later_bytes.end(), chunk.begin(), chunk.end());

  struct Case {
    const char* name;
    MediaChunkSections sections;
    base::Bytes expected;
    std::uint8_t version;
  };
  // The version follows the newest kind of section present: 1 with neither extras nor purpose, 2
  // with extras, 3 with a purpose. The data-layer case carries both extras and purpose, and
  // expects 3.
  const std::vector<Case> cases = {
      {"chunk 0 of an image", image, image_bytes, 1},
      {"chunk 0 with a caption", rich, rich_bytes, 2},
      {"chunk 0 of a data-layer transfer", data_layer, data_bytes, 3},
      {"any later chunk", {}, later_bytes, 1},
  };
  for (const auto& c : cases) {
    auto built = MediaChunkPlaintext::build(c.sections, chunk);
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(*built, c.expected) << c.name;
    EXPECT_EQ(MediaChunkPlaintext::envelope_version(c.sections), c.version) << c.name;
    auto parsed = MediaChunkPlaintext::parse(*built);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->sections, c.sections) << c.name;
    EXPECT_EQ(parsed->chunk, chunk) << c.name;
  }
}

TEST(MediaChunkPlaintextLayout, JsonSectionLimitOnBothSides) {
  const base::Bytes chunk = kMessageChunk.encode_binary();
  // The limit is inclusive and counts the JSON bytes alone, not the flags or the length prefix:
  // 262144 passes, one more is refused.
  MediaChunkSections at{metadata_of_json_size(262'144), core::ContentType::Image, std::nullopt, std::nullopt};
  auto built = MediaChunkPlaintext::build(at, chunk);
  ASSERT_TRUE(built);
  EXPECT_EQ(MediaChunkPlaintext::parse(*built).value().sections, at);

  MediaChunkSections over{metadata_of_json_size(262'145), core::ContentType::Image, std::nullopt, std::nullopt};
  auto refused = MediaChunkPlaintext::build(over, chunk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Serialization error: media metadata length 262145 exceeds maximum 262144 (thumbnail too large?)");
  EXPECT_EQ(refused.error().code(), "serialization_failed");

  core::MediaRichExtras long_caption;
  // The caption alone is already 56 bytes over the limit, so the JSON around it cannot change the
  // outcome. The expected message takes its length from `to_json()` because that text counts too.
  long_caption.caption = std::string(262'200, 'x');
  auto rich = MediaChunkPlaintext::build({std::nullopt, std::nullopt, long_caption, std::nullopt}, chunk);
  ASSERT_FALSE(rich);
  EXPECT_EQ(rich.error().display(), "Serialization error: rich extras length " +
                                        std::to_string(long_caption.to_json().size()) + " exceeds maximum 262144");
}

TEST(MediaChunkPlaintextParse, RefusalsInReadingOrder) {
  // Yields only flags and a length, with no body. An over-limit length must therefore be refused
  // before the body is read, or the error would be the end-of-data one.
  auto with_length = [](std::uint8_t flags, std::uint32_t length) {
    base::Bytes out{flags};
    append_u32(out, length);
    return out;
  };
  base::Bytes bad_json = with_length(0x01, 2);
  append_text(bad_json, "{]");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, hence one invalid
  // byte at index 0.
  base::Bytes bad_type{0x02, 2, 0xC3, 0x28};
  // The zero is an empty content type, which the reader has to step over before it reaches the
  // rich extras length.
  base::Bytes rich_over{0x06, 0};
  append_u32(rich_over, 262'145);
  base::Bytes purpose_bad{0x08};
  append_u32(purpose_bad, 2);
  // Valid JSON, so the refusal comes from the missing tag and not from the syntax.
  append_text(purpose_bad, "{}");

  struct Case {
    const char* name;
    base::Bytes input;
    std::string error;  // a prefix for the JSON reader's own texts
  };
  const std::vector<Case> cases = {
      {"empty", {}, "empty media chunk plaintext"},
      {"unknown flag", {0x10}, "unknown media chunk flags 0x10"},
      {"high flags", {0xFF}, "unknown media chunk flags 0xff"},
      {"metadata length cut", {0x01, 1, 0, 0}, "unexpected end of data reading metadata length"},
      {"metadata over the limit", with_length(0x01, 262'145), "metadata length 262145 exceeds maximum 262144"},
      {"metadata cut", with_length(0x01, 10), "unexpected end of data reading metadata"},
      {"metadata not JSON", bad_json, "invalid media metadata JSON: "},
      {"content type length missing", {0x02}, "unexpected end of data reading content type length"},
      {"content type cut", {0x02, 5, 'i'}, "unexpected end of data reading content type"},
      {"content type not UTF-8", bad_type, "invalid content type UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"rich extras length cut", {0x04, 0}, "unexpected end of data reading rich extras length"},
      {"rich extras over the limit", rich_over, "rich extras length 262145 exceeds maximum 262144"},
      {"rich extras cut", with_length(0x04, 1), "unexpected end of data reading rich extras"},
      {"data purpose length cut", {0x08}, "unexpected end of data reading data purpose length"},
      {"data purpose cut", with_length(0x08, 3), "unexpected end of data reading data purpose"},
      {"data purpose without its tag", purpose_bad, "invalid data purpose JSON: "},
  };
  for (const auto& c : cases) {
    auto r = MediaChunkPlaintext::parse(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
  }

  // An unknown name reads as a file; flags 0 leave the whole rest as the chunk, even when empty.
  auto unknown = MediaChunkPlaintext::parse(base::Bytes{0x02, 3, 'g', 'i', 'f', 9});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->sections.content_type, core::ContentType::File);
  EXPECT_EQ(unknown->chunk, base::Bytes{9});
  auto bare = MediaChunkPlaintext::parse(base::Bytes{0x00});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->chunk.empty());
}

TEST(MediaChunkEnvelopeForm, MagicVersionAndSealedBody) {
  mls::EncryptedMessage sealed;
  sealed.group_id = "00112233";
  sealed.sender_id = "alice";
  sealed.epoch = 7;
  sealed.ciphertext = base::Bytes{9, 8, 7};
  const auto bytes = MediaChunkEnvelope::encode(2, sealed);
  // Stops the test here if the header is short, since the indexing below would read out of bounds.
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 0x4D);
  EXPECT_EQ(bytes[1], 0x4C);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_TRUE(MediaChunkEnvelope::is_envelope(bytes));
  EXPECT_EQ(MediaChunkEnvelope::decode(bytes).value(), sealed);

  // Only the version byte changes, and the body still decodes to the same message: decoding does
  // not tie a version to a different body layout.
  for (std::uint8_t version : {1, 3}) {
    auto other = bytes;
    other[2] = version;
    EXPECT_EQ(MediaChunkEnvelope::decode(other).value(), sealed) << int{version};
  }
  // The values just outside the accepted range of 1 to 3.
  for (std::uint8_t version : {0, 4}) {
    auto other = bytes;
    other[2] = version;
    EXPECT_EQ(MediaChunkEnvelope::decode(other).error(), "unsupported media envelope version " + std::to_string(version));
  }
  // Exactly "ML" is a plain chunk, not an envelope; a cut body gives the sealed reader's text.
  EXPECT_FALSE(MediaChunkEnvelope::is_envelope(base::Bytes{0x4D, 0x4C}));
  EXPECT_FALSE(MediaChunkEnvelope::is_envelope(kMessageChunk.encode_binary()));
  // Six bytes keep the whole three-byte header and three bytes of the body, so the failure arises
  // in the body and not in the magic or version check.
  auto cut = MediaChunkEnvelope::decode(base::Bytes(bytes.begin(), bytes.begin() + 6));
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().empty());
}

}  // namespace
}  // namespace kestrane::file_transfer
