/*
 * Fixes the JSON of three records that a message can carry: media metadata, forward info and reply
 * context. Each is read from an object or from an array in declared order, and optional elements
 * at the end of an array may be left off. The refusal tables pair a text with its exact error. The
 * last test shows how null is treated when the record itself is optional.
 */
#include <gtest/gtest.h>

#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "message_fixture.h"

namespace kestrane::core {
namespace {

MediaMetadata full_media() {
  MediaMetadata m = testing::media("video/mp4", "clip.mp4", UINT64_MAX);
  // Zero here and the empty thumbnail below are present values and must be written, unlike unset
  // fields.
  m.duration_ms = 0;
  m.width = 4294967295u;
  m.height = 1;
  m.thumbnail_base64 = "";
  m.media_id = "m";
  m.download_url = "https://x/y";
  m.thumbnail_url = "t";
  // This text is not valid base64 and still round-trips, so reading does not decode the field;
  // sticker_kind is free text in the same way.
  m.encryption_key = "not base64 at all";
  m.iv = "iv";
  m.ciphertext_hash = "h";
  m.sticker_provider = "p";
  m.sticker_remote_id = "r";
  m.sticker_kind = "whatever";
  return m;
}

TEST(MediaMetadataJson, WritesDeclaredOrderAndRoundTrips) {
  MediaMetadata minimal = testing::media("image/png", "a.png", 3);
  EXPECT_EQ(minimal.to_json(), R"({"mime_type":"image/png","file_name":"a.png","file_size":3})");
  EXPECT_EQ(MediaMetadata::from_json(minimal.to_json()).value(), minimal);
  MediaMetadata full = full_media();
  EXPECT_EQ(full.to_json(),
            R"({"mime_type":"video/mp4","file_name":"clip.mp4","file_size":18446744073709551615,"duration_ms":0,)"
            R"("width":4294967295,"height":1,"thumbnail_base64":"","media_id":"m","download_url":"https://x/y",)"
            R"("thumbnail_url":"t","encryption_key":"not base64 at all","iv":"iv","ciphertext_hash":"h",)"
            R"("sticker_provider":"p","sticker_remote_id":"r","sticker_kind":"whatever"})");
  EXPECT_EQ(MediaMetadata::from_json(full.to_json()).value(), full);
  auto stripped = full.without_key_material();
  EXPECT_FALSE(stripped.encryption_key || stripped.iv);
  // The ciphertext hash is not key material, so it stays when the key and IV are removed.
  EXPECT_EQ(stripped.ciphertext_hash, "h");
}

TEST(MediaMetadataJson, AcceptedForms) {
  // Null for an optional member means absent. In the third text the 7 is the sixth element and
  // lands in height, after nulls for duration and width. White space after the value is allowed.
  const char* accepted[] = {
      (R"({"file_size":3,"x":{"nested":[1,2]},"file_name":"a","mime_type":"m"} )" "\n"),
      R"(["m","a",3])",
      R"(["m","a",3,null,null,7])",
      R"({"mime_type":"m","file_name":"a","file_size":3,"duration_ms":null})",
  };
  for (const char* text : accepted) {
    auto m = MediaMetadata::from_json(text);
    ASSERT_TRUE(m) << text << ": " << m.error().display();
    EXPECT_EQ(m->mime_type, "m");
    EXPECT_EQ(m->file_size, 3u);
  }
}

TEST(MediaMetadataJson, Refusals) {
  // Member names are case-sensitive: MIME_TYPE is an unknown member, so mime_type counts as
  // missing. An integer out of range, such as -1 or 4294967296 for a 32-bit width, is an invalid
  // value, while a number with a decimal point, even 1.0, is an invalid type. JSON text inside a
  // JSON string is not unpacked. An array that goes on past 16 elements is refused for trailing
  // characters.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `mime_type`"},
      {R"({"MIME_TYPE":"m","file_name":"a","file_size":3})", "missing field `mime_type`"},
      {R"({"mime_type":"m","file_name":"a"})", "missing field `file_size`"},
      {R"({"mime_type":"m","file_name":"a","file_size":1,"iv":"x","iv":"x"})", "duplicate field `iv`"},
      {R"(["m","a"])", "invalid length 2, expected struct MediaMetadata with 16 elements"},
      {R"([])", "invalid length 0, expected struct MediaMetadata with 16 elements"},
      {R"(["m","a",1,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", "trailing characters"},
      {R"("{\"mime_type\":\"m\"}")",
       "invalid type: string \"{\\\"mime_type\\\":\\\"m\\\"}\", expected struct MediaMetadata"},
      {R"(null)", "invalid type: null, expected struct MediaMetadata"},
      {R"({"mime_type":null,"file_name":"a","file_size":1})", "invalid type: null, expected a string"},
      {R"({"mime_type":"m","file_name":"a","file_size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"mime_type":"m","file_name":"a","file_size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"mime_type":"m","file_name":"a","file_size":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"mime_type":"m","file_name":"a","file_size":1,"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mime_type":"m","file_name":"a","file_size":1,"media_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mime_type":"m","file_name":"a","file_size":1}x)", "trailing characters"},
  };
  for (auto [text, error] : cases) {
    auto m = MediaMetadata::from_json(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().display(), error) << text;
  }
}

TEST(MediaMetadataJson, EventMemberIsWrittenOnlyWithMetadata) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("message_received");
  // The helper adds both key and value to the open object, so no key() call comes before it.
  write_media_metadata_field(w, testing::media("m", "f", 1));
  w.end_object();
  EXPECT_EQ(out, R"({"type":"message_received","media_metadata":{"mime_type":"m","file_name":"f","file_size":1}})");
}

TEST(ForwardInfoJson, RoundTripAndForms) {
  // A negative timestamp is valid because the field is signed; 4294967295 is the largest 32-bit
  // count.
  ForwardInfo f{testing::user("alice"), testing::uuid("00112233-4455-6677-8899-aabbccddeeff"), -7, 4294967295u};
  EXPECT_EQ(f.to_json(),
            R"({"original_sender":"alice","original_message_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("original_timestamp":-7,"forward_count":4294967295})");
  EXPECT_EQ(ForwardInfo::from_json(f.to_json()).value(), f);
  // The plain, braced and urn:uuid: spellings of a UUID read as the same ID, and object members
  // may come in another order.
  const char* forms[] = {
      R"(["alice","00112233445566778899AABBCCDDEEFF",-7,4294967295])",
      R"(["alice","{00112233-4455-6677-8899-aabbccddeeff}",-7,4294967295])",
      R"({"forward_count":4294967295,"original_timestamp":-7,"z":[],"original_message_id":"urn:uuid:00112233-4455-6677-8899-aabbccddeeff","original_sender":"alice"})",
  };
  for (const char* text : forms) {
    auto v = ForwardInfo::from_json(text);
    ASSERT_TRUE(v) << text << ": " << v.error().display();
    EXPECT_EQ(*v, f);
  }
}

TEST(ForwardInfoJson, Refusals) {
  // With two members absent, the error names the first in declared order. The urn:uuid: prefix
  // must be lower case, so an upper-case one fails at its first letter, position 1, although hex
  // digits may have either case. The count is an unsigned 32-bit number, so 4294967296 and -1 are
  // both out of range.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"original_sender":"a","forward_count":1})", "missing field `original_message_id`"},
      {R"(["a","00112233-4455-6677-8899-aabbccddeeff",1])", "invalid length 3, expected struct ForwardInfo with 4 elements"},
      {R"(["a","00112233-4455-6677-8899-aabbccddeeff",1,1,1])", "trailing characters"},
      {R"(["a","00112233-4455-6677-8899-aabbccddeeff",1,4294967296])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["a","00112233-4455-6677-8899-aabbccddeeff",1,-1])", "invalid value: integer `-1`, expected u32"},
      {R"(["a","00112233-4455-6677-8899-aabbccddeeff",1.0,1])", "invalid type: floating point `1.0`, expected i64"},
      {R"(["","00112233-4455-6677-8899-aabbccddeeff",1,1])", "Invalid user ID: User ID cannot be empty"},
      {R"(["a:b","00112233-4455-6677-8899-aabbccddeeff",1,1])",
       "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
      {R"(["a","URN:UUID:00112233-4455-6677-8899-aabbccddeeff",1,1])",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `U` at 1"},
      {R"(null)", "invalid type: null, expected struct ForwardInfo"},
  };
  for (auto [text, error] : cases) {
    auto v = ForwardInfo::from_json(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().display(), error) << text;
  }
}

TEST(ReplyContextJson, FormsAndRefusals) {
  ReplyContext minimal{testing::user("bob"), "", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(minimal.to_json(), R"({"sender":"bob","text":""})");
  // Null in an optional member reads the same as leaving it out, so the result equals the minimal
  // record.
  auto v = ReplyContext::from_json(R"({"sender":"bob","text":"","timestamp":null,"reply_media_label":null,"reply_content_type":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, minimal);
  // Sender and text are the two required elements; the three after them may be left off.
  EXPECT_EQ(ReplyContext::from_json(R"(["bob",""])").value(), minimal);
  ReplyContext full{testing::user("bob"), "t", -1, "Photo", "anything"};
  EXPECT_EQ(ReplyContext::from_json(full.to_json()).value(), full);

  // One element is too few because text is required, and a sixth is one more than the record has.
  // The sender follows the user ID rules and reports their own message.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["bob"])", "invalid length 1, expected struct ReplyContext with 5 elements"},
      {R"({"text":"a"})", "missing field `sender`"},
      {R"({"sender":"bob","text":"a","text":"a"})", "duplicate field `text`"},
      {R"({"sender":"b/c","text":"a"})", "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
      {R"({"sender":"bob","text":null})", "invalid type: null, expected a string"},
      {R"({"sender":"bob","text":"a","timestamp":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"(["bob","",1,"l","c",6])", "trailing characters"},
      {R"(7)", "invalid type: integer `7`, expected struct ReplyContext"},
  };
  for (auto [text, error] : cases) {
    auto r = ReplyContext::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), error) << text;
  }
}

TEST(RecordsJson, NullMeansAbsentOnlyWhereTheRecordIsOptional) {
  base::json::Reader r("null");
  // There are two levels to unwrap: the outer result says whether reading worked, the inner
  // optional whether a record was there.
  auto opt = base::json::read<std::optional<ForwardInfo>>(r);
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
  // Read directly, the record has no way to express absence, so the same text is refused.
  EXPECT_FALSE(ForwardInfo::from_json("null"));
  EXPECT_FALSE(ReplyContext::from_json("null"));
}

}  // namespace
}  // namespace kestrane::core
