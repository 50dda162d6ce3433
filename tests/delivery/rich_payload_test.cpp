/*
 * Checks how a decrypted message's bytes become a rich payload and how large the extras of an
 * outgoing one may be. Parsing has three outcomes: text without the marker is passed over
 * silently, marked text that cannot be read gives nothing and logs one warning, and the rest
 * yields a record. The log is captured in each case, since the warning is what tells the first two
 * apart.
 */
#include "delivery/rich_payload.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace kestrane::delivery {
namespace {

// Captured warnings are looked up by this text, so it must match the parser's message exactly.
constexpr const char* kUnreadable = "Failed to parse sealed rich payload, surfacing raw text";

std::optional<RichPayloadV1> parse(std::string_view text) { return parse_rich_payload(base::as_bytes(text), "bob"); }

TEST(RichPayload, ReadsTheSealedRecord) {
  struct Case {
    const char* content;
    bool read;
    bool warned;
  };
  // The marker counts only at the first byte and in this case. The record may be an object or an
  // array of its fields in order: one element or five are read, none or six refused. Unknown keys
  // are skipped, but a repeated `text` is refused, and a null extra is the same as an absent one.
  const Case cases[] = {
      {"plain text", false, false},
      {"__rich_v1__{\"text\":\"a\"}", false, false},
      {" __RICH_V1__{\"text\":\"a\"}", false, false},
      {"__RICH_V1__", false, true},
      {"__RICH_V1__{\"text\":\"a\"}", true, false},
      {"__RICH_V1__ \t\r\n{\"text\":\"a\",\"from_a_newer_sender\":[1,{}]} \n", true, false},
      {"__RICH_V1__[\"a\"]", true, false},
      {"__RICH_V1__[\"a\",null,null,null,null]", true, false},
      {"__RICH_V1__[]", false, true},
      {"__RICH_V1__[\"a\",null,null,null,null,null]", false, true},
      {"__RICH_V1__{\"text\":\"a\",\"text\":\"b\"}", false, true},
      {"__RICH_V1__{\"reply_context\":null}", false, true},
      {"__RICH_V1__{\"text\":\"a\"}x", false, true},
      {"__RICH_V1__\"a\"", false, true},
      {"__RICH_V1__{\"text\":\"a\",\"media_metadata\":5}", false, true},
      {"__RICH_V1__{\"text\":\"a\",\"content_type\":\"hologram\"}", false, true},
      {"__RICH_V1__{\"text\":\"a\",\"content_type\":null}", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    base::log::CaptureSink capture;
    auto p = parse(c.content);
    EXPECT_EQ(p.has_value(), c.read);
    auto warnings = capture.with_message(kUnreadable);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(*warnings[0].field("sender"), "bob");
      EXPECT_FALSE(warnings[0].field("error")->empty());
    }
    // Each readable row must carry the text "a" and no extras, or these checks fail for it.
    if (p) {
      EXPECT_EQ(p->text, "a");
      EXPECT_FALSE(p->reply_context || p->media_metadata || p->forward_info || p->content_type);
    }
  }
}

TEST(RichPayload, CarriesItsExtras) {
  auto p = parse(R"(__RICH_V1__{"content_type":"image","text":"look","media_metadata":{"mime_type":"image/png",)"
                 R"("file_name":"a.png","file_size":3}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "look");
  EXPECT_EQ(p->content_type, core::ContentType::Image);
  ASSERT_TRUE(p->media_metadata);
  EXPECT_EQ(p->media_metadata->file_name, "a.png");
}

// Only the hint is dropped, with a warning, and the text survives; an unknown type such as
// "hologram" loses the whole record.
TEST(RichPayload, FileChunkHintIsIgnored) {
  base::log::CaptureSink capture;
  auto p = parse(R"(__RICH_V1__{"text":"a","content_type":"file_chunk"})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->content_type);
  EXPECT_EQ(
      capture.with_message("Sealed rich payload claims the internal FileChunk content type, ignoring the hint").size(),
      1u);
}

TEST(RichPayload, ExtrasSizeLimit) {
  EXPECT_TRUE(check_rich_extras_size(core::RichSendExtras{}));
  core::RichSendExtras extras;
  extras.media_metadata = core::MediaMetadata{};
  // Measured with an empty `mime_type`; each 'x' needs no escaping and adds one byte, so the
  // padding reaches the target exactly.
  const std::size_t base_len = extras.to_json().size();
  for (std::size_t target : {kRichExtrasMaxBytes, kRichExtrasMaxBytes + 1}) {
    extras.media_metadata->mime_type = std::string(target - base_len, 'x');
    ASSERT_EQ(extras.to_json().size(), target);
    auto r = check_rich_extras_size(extras);
    // The limit is inclusive: 32768 bytes pass and 32769 are refused.
    if (target == kRichExtrasMaxBytes) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InvalidArgument);
      EXPECT_EQ(r.error().display(), "Rich extras too large: 32769 bytes serialized (max 32768)");
    }
  }
}

}  // namespace
}  // namespace kestrane::delivery
