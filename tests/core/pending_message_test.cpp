/*
 * Covers the JSON forms of a queued message, of the extras that go with a rich send, and of the
 * tagged data purpose. sample() and kSampleJson are the same record as a value and as text, so
 * tests alter one and compare with the other. Reading takes an object or a positional array, and
 * the refusal tables fix the full error text.
 */
#include <gtest/gtest.h>

#include "core/data_purpose.h"
#include "core/pending_message.h"
#include "core/rich_send_extras.h"
#include "message_fixture.h"

namespace kestrane::core {
namespace {

PendingMessage sample() {
  PendingMessage p;
  p.content = "hello";
  p.priority = MessagePriority::High;
  p.message_id = testing::uuid("00112233-4455-6677-8899-aabbccddeeff");
  // 1,700,000,000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the time in kSampleJson;
  // with zero nanoseconds the text carries no fraction.
  p.queued_at = base::UtcDateTime::from_unix(1'700'000'000, 0);
  return p;
}

// The absent reply is written as null while the other absent members are left out. The whole text
// is compared, so member order counts.
constexpr const char* kSampleJson =
    R"({"content":"hello","priority":"high","message_id":"00112233-4455-6677-8899-aabbccddeeff",)"
    R"("reply_to_msg":null,"content_type":"text","queued_at":"2023-11-14T22:13:20Z"})";

TEST(PendingMessageJson, MinimalRecordWritesNullReplyAndNoAbsentMembers) {
  EXPECT_EQ(sample().to_json(), kSampleJson);
  auto back = PendingMessage::from_json(kSampleJson);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, sample());
  // encoded_size has no member in the JSON, so a record that is read back starts at zero.
  EXPECT_EQ(back->encoded_size, 0u);
}

TEST(PendingMessageJson, FullRecordRoundTrips) {
  PendingMessage p = sample();
  p.reply_to_msg = testing::uuid("ffffffff-ffff-4fff-bfff-ffffffffffff");
  p.forwarded_from = ForwardInfo{testing::user("carol"), p.message_id, 1, 1};
  p.content_type = ContentType::Image;
  p.media_metadata = testing::media("image/png", "p.png", 5);
  // Extras with nothing set differ from no extras: they are written as {} and come back present.
  p.rich = RichSendExtras{};
  // The app ID is plain text here, not a validated AppId, so the slash is kept.
  p.app_id = "any text, even a/b";
  // A single nanosecond is enough to make the fraction appear, with nine digits.
  p.queued_at = base::UtcDateTime::from_unix(1'700'000'000, 1);
  std::string text = p.to_json();
  EXPECT_NE(text.find(R"("rich":{})"), std::string::npos);
  EXPECT_NE(text.find(R"("queued_at":"2023-11-14T22:13:20.000000001Z")"), std::string::npos);
  EXPECT_EQ(PendingMessage::from_json(text).value(), p);
  // The array form of the same values reads alike.
  std::string array = R"(["hello","High","00112233445566778899aabbccddeeff",null,null,"video",null,null,null,"2023-11-14T22:13:20Z"])";
  // The ten elements follow the declared order, with null for an absent member; the sixth is the
  // content type and the last the queue time.
  auto a = PendingMessage::from_json(array);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->content_type, ContentType::Video);
  EXPECT_FALSE(a->rich);
}

TEST(PendingMessageJson, AcceptedVariants) {
  std::string text = kSampleJson;
  // The edit is made on a copy. The searched text must occur in the sample, since
  // std::string::replace throws when find returned npos.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each variant must read as the same record. The time with an offset is the same instant:
  // 00:13:20 on the 15th at +02:00 is 22:13:20 UTC on the 14th. A dropped content_type falls back
  // to text, a dropped reply_to_msg to none, and the unknown member zzz is skipped.
  const std::string accepted[] = {
      replace(R"("content_type":"text",)", ""),
      replace(R"("reply_to_msg":null,)", ""),
      replace(R"("2023-11-14T22:13:20Z")", R"("2023-11-15T00:13:20+02:00")"),
      replace(R"("2023-11-14T22:13:20Z")", R"("2023-11-14 22:13:20utc")"),
      replace(R"("content":"hello",)", R"("content":"hello","rich":null,"zzz":[{}],)"),
      replace(R"("00112233-4455-6677-8899-aabbccddeeff")", R"("urn:uuid:00112233-4455-6677-8899-aabbccddeeff")"),
  };
  for (const auto& t : accepted) {
    auto p = PendingMessage::from_json(t);
    ASSERT_TRUE(p) << t << ": " << p.error().display();
    EXPECT_EQ(*p, sample()) << t;
  }
}

TEST(PendingMessageJson, Refusals) {
  std::string text = kSampleJson;
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // A time without an offset is refused, not taken as UTC. Nine array elements are too few because
  // the tenth, the queue time, is required, and an eleventh counts as trailing characters. The
  // number 1e999 is reported at column 18, its last digit, ahead of any complaint that a key must
  // be a string.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"priority":"low"})", "missing field `content`"},
      {replace(R"(,"queued_at":"2023-11-14T22:13:20Z")", ""), "missing field `queued_at`"},
      {replace(R"("content_type":"text")", R"("content_type":null)"), "invalid type: null, expected a content type string"},
      {replace(R"("content":"hello")", R"("content":"hello","content":"x")"), "duplicate field `content`"},
      {replace(R"("2023-11-14T22:13:20Z")", R"("2023-11-14T22:13:20")"), "premature end of input"},
      {replace(R"("2023-11-14T22:13:20Z")", "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {replace(R"("00112233-4455-6677-8899-aabbccddeeff")", "7"), "invalid type: integer `7`, expected a UUID string"},
      {replace(R"("reply_to_msg":null)", R"("reply_to_msg":1)"), "invalid type: integer `1`, expected a UUID string"},
      {replace(R"("reply_to_msg":null)", R"("reply_to_msg":"x")"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1"},
      {R"({"priority":{1e999}})", "number out of range at line 1 column 18"},
      {R"("x")", "invalid type: string \"x\", expected struct PendingMessage"},
      {R"(["a","low","00112233445566778899aabbccddeeff"])",
       "invalid length 3, expected struct PendingMessage with 10 elements"},
      {R"(["a","low","00112233445566778899aabbccddeeff",null,null,"text",null,null,null])",
       "invalid length 9, expected struct PendingMessage with 10 elements"},
      {R"(["a","low","00112233445566778899aabbccddeeff",null,null,"text",null,null,null,"2023-11-14T22:13:20Z",1])",
       "trailing characters"},
      {replace(R"("content":"hello",)", R"("content":"hello","rich":5,)"),
       "invalid type: integer `5`, expected struct RichSendExtras"},
  };
  for (const auto& [t, error] : cases) {
    auto p = PendingMessage::from_json(t);
    ASSERT_FALSE(p) << t;
    EXPECT_EQ(p.error().display(), error) << t;
  }
}

TEST(RichExtrasJson, FormsAndRefusals) {
  RichSendExtras rich;
  EXPECT_EQ(rich.to_json(), "{}");
  rich.forward_info = ForwardInfo{testing::user("a"), testing::uuid("00112233-4455-6677-8899-aabbccddeeff"), 1, 2};
  rich.reply_context = ReplyContext{testing::user("b"), "t", std::nullopt, std::nullopt, std::nullopt};
  // reply_context comes first in the text although forward_info was set first, so the writer fixes
  // the order. The reply's unset fields are left out.
  EXPECT_TRUE(rich.to_json().starts_with(R"({"reply_context":{"sender":"b","text":"t"},"forward_info":)"));
  std::string rich_text = rich.to_json();
  base::json::Reader r(rich_text);
  EXPECT_EQ(RichSendExtras::deserialize(r).value(), rich);

  MediaRichExtras media;
  EXPECT_EQ(media.to_json(), "{}");
  EXPECT_EQ(MediaRichExtras::from_json(" {} \n").value(), media);
  media.caption = "look";
  // The reply ID is kept as plain text here and not parsed as a UUID, unlike reply_to_msg of a
  // pending message.
  media.reply_to_msg = "not-a-uuid";
  EXPECT_EQ(media.to_json(), R"({"caption":"look","reply_to_msg":"not-a-uuid"})");
  EXPECT_EQ(MediaRichExtras::from_json(media.to_json()).value(), media);
  // A short array is enough because the remaining extras may be absent.
  EXPECT_EQ(MediaRichExtras::from_json(R"(["look","not-a-uuid"])").value(), media);

  // Five elements are more than the record holds, so they are refused even though they are nulls.
  // The user ID rules also apply inside the nested reply, and their message comes through
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected struct MediaRichExtras"},
      {R"({"caption":"a","caption":"b"})", "duplicate field `caption`"},
      {R"([null,null,null,null,null])", "trailing characters"},
      {R"({} x)", "trailing characters"},
      {R"({"reply_context":{"sender":"a:b","text":""}})",
       "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
  };
  for (auto [t, error] : cases) {
    auto m = MediaRichExtras::from_json(t);
    ASSERT_FALSE(m) << t;
    EXPECT_EQ(m.error().display(), error) << t;
  }
}

TEST(DataPurposeJson, FormsAndRefusals) {
  DataPurpose a{DataPurpose::Attachment{"h1"}};
  DataPurpose s{DataPurpose::Snapshot{"d1"}};
  EXPECT_EQ(a.to_json(), R"({"p":"attachment","hash":"h1"})");
  EXPECT_EQ(s.to_json(), R"({"p":"snapshot","doc":"d1"})");
  // The "p" tag may come after the data, so the kind is not known while earlier members are read.
  // Members of the other kind are skipped unchecked: an attachment ignores two doc members holding
  // numbers. In the array form the tag comes first.
  const std::pair<const char*, DataPurpose> accepted[] = {
      {R"({"p":"attachment","hash":"h1"})", a},
      {R"({"hash":"h1","x":[1],"p":"attachment"} )", a},
      {R"({"p":"attachment","hash":"h1","doc":5,"doc":6})", a},
      {R"({"doc":"d1","p":"snapshot","hash":"h"})", s},
      {R"(["snapshot","d1"])", s},
  };
  for (const auto& [t, want] : accepted) {
    auto d = DataPurpose::from_json(t);
    ASSERT_TRUE(d) << t << ": " << d.error().display();
    EXPECT_EQ(*d, want) << t;
  }
  // The tag is matched by exact case. Repeating the tag or the kind's own member is refused even
  // with equal values, and the other kind's member does not stand in for the required one.
  const std::pair<const char*, const char*> refused[] = {
      {R"("attachment")", "invalid type: string \"attachment\", expected internally tagged enum DataPurpose"},
      {R"(null)", "invalid type: null, expected internally tagged enum DataPurpose"},
      {R"({"hash":"h1"})", "missing field `p`"},
      {R"({"p":"blob","hash":"h1"})", "unknown variant `blob`, expected `attachment` or `snapshot`"},
      {R"({"p":"Attachment","hash":"h1"})", "unknown variant `Attachment`, expected `attachment` or `snapshot`"},
      {R"({"p":"attachment","doc":"d"})", "missing field `hash`"},
      {R"({"p":"snapshot"})", "missing field `doc`"},
      {R"({"p":"attachment","p":"attachment","hash":"h"})", "duplicate field `p`"},
      {R"({"p":"attachment","hash":"h","hash":"h"})", "duplicate field `hash`"},
      {R"({"p":"attachment","hash":1})", "invalid type: integer `1`, expected a string"},
      {R"({"p":"attachment","hash":"h"}!)", "trailing characters"},
  };
  for (auto [t, error] : refused) {
    auto d = DataPurpose::from_json(t);
    ASSERT_FALSE(d) << t;
    EXPECT_EQ(d.error().display(), error) << t;
  }
}

}  // namespace
}  // namespace kestrane::core
