/*
 * Fixes the JSON form of a message in both directions: which members are written and in what
 * order, what is accepted on reading, and the error text of a refusal. Many inputs come from
 * with(), which wraps the required members in braces and lets a test append members or overwrite a
 * value found by text search. Reading takes an object or a positional array. The last test uses
 * the reader and writer directly, as a record that embeds a message would.
 */
#include <gtest/gtest.h>

#include "core/message.h"
#include "message_fixture.h"

namespace kestrane::core {
namespace {

using testing::example_message;

// lamport_clock, content_type and the other members with defaults are left out, so a test can
// append them without creating a duplicate.
constexpr const char* kRequired =
    R"("id":"00112233-4455-6677-8899-aabbccddeeff","sender":"alice","recipient":"bob","app_id":"chat",)"
    R"("priority":"medium","ttl":8,"hop_count":0,"timestamp":1700000000000,"content":"hi")";

// extra must be empty or begin with a comma, since it is pasted straight after the last required
// member.
std::string with(const std::string& extra) { return std::string("{") + kRequired + extra + "}"; }

TEST(MessageJson, MinimalMessageWritesTheFixedMembersInOrder) {
  Message m = example_message();
  m.metadata.clear();
  // Of the absent optional members, reply_to_msg alone is written, as null; binary_content,
  // media_metadata, forwarded_from and reply_context are left out. An empty metadata map still
  // appears as {}.
  EXPECT_EQ(m.to_json(),
            R"({"id":"00112233-4455-6677-8899-aabbccddeeff","sender":"alice","recipient":"bob","app_id":"chat",)"
            R"("priority":"medium","ttl":8,"hop_count":0,"timestamp":1700000000000,"lamport_clock":5,)"
            R"("content_type":"text","content":"hi","metadata":{},"requires_ack":true,"reply_to_msg":null})");
  EXPECT_EQ(Message::from_json(m.to_json()).value(), m);
}

TEST(MessageJson, RequiredMembersOnlyTakeDefaults) {
  auto m = Message::from_json(with(""));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->lamport_clock, 0u);
  EXPECT_EQ(m->content_type, ContentType::Text);
  EXPECT_TRUE(m->metadata.empty());
  EXPECT_TRUE(m->requires_ack);
  EXPECT_FALSE(m->binary_content || m->media_metadata || m->reply_to_msg || m->forwarded_from || m->reply_context);
  EXPECT_FALSE(m->transport_peer_id);
  EXPECT_FALSE(m->use_wire_frame);
}

TEST(MessageJson, FullMessageRoundTrips) {
  // The values below probe the edges: negative timestamps, the largest 64-bit clock and 32-bit
  // count, an embedded NUL, quotes that need escaping, an all-zero UUID, and empty strings that
  // must come back as present rather than absent.
  Message m = example_message();
  m.priority = MessagePriority::Critical;
  m.timestamp = -5;
  m.lamport_clock = UINT64_MAX;
  m.content_type = ContentType::VoiceNote;
  m.content = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " é — \x7f";
  m.binary_content = base::Bytes{0, 255, 7};
  m.media_metadata = testing::media("image/png", "a.png", 12);
  m.media_metadata->iv = "";
  m.reply_to_msg = testing::uuid("ffffffff-ffff-4fff-bfff-ffffffffffff");
  m.forwarded_from = ForwardInfo{testing::user("carol"), testing::uuid("00000000-0000-0000-0000-000000000000"), -1, 4294967295u};
  m.reply_context = ReplyContext{testing::user("dave"), "", 3, std::nullopt, "free text"};
  m.metadata = {{"ack_for", "x"}, {"", ""}};
  std::string text = m.to_json();
  auto back = Message::from_json(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);
  // Writing the parsed message again must give the same bytes, which equal fields alone would not
  // prove.
  EXPECT_EQ(back->to_json(), text);
  // A copy owns its extras: changing them leaves the original's text as it was.
  Message copy = m;
  copy.media_metadata->file_name = "b.png";
  copy.forwarded_from->forward_count = 1;
  copy.reply_context->text = "changed";
  EXPECT_EQ(m.to_json(), text);
  EXPECT_NE(copy, m);
  // An empty byte list counts as present: it is written as [] and reads back as an empty list, not
  // as no content.
  m.binary_content = base::Bytes{};
  EXPECT_NE(m.to_json().find(R"("binary_content":[])"), std::string::npos);
  EXPECT_EQ(Message::from_json(m.to_json()).value(), m);
}

TEST(MessageJson, AcceptedVariants) {
  struct Case {
    std::string text;
    void (*check)(const Message&);
  };
  // Content type names are matched exactly, and an unknown one such as "Image" or "" falls back to
  // File. A repeated key inside metadata keeps the last value, unlike a repeated member of the
  // message itself, which is refused. transport_peer_id is skipped like an unknown member, so JSON
  // cannot set it. The array form fills members by position, and a priority may also be spelled
  // {"critical":null}.
  const Case cases[] = {
      {with(R"(,"content_type":"Image")"), [](const Message& m) { EXPECT_EQ(m.content_type, ContentType::File); }},
      {with(R"(,"content_type":"")"), [](const Message& m) { EXPECT_EQ(m.content_type, ContentType::File); }},
      {with(R"(,"content_type":"file_chunk")"),
       [](const Message& m) { EXPECT_EQ(m.content_type, ContentType::FileChunk); }},
      {with("").replace(with("").find("\"medium\""), 8, "\"High\""),
       [](const Message& m) { EXPECT_EQ(m.priority, MessagePriority::High); }},
      {with(R"(,"binary_content":null,"media_metadata":null,"reply_to_msg":null,"forwarded_from":null,"reply_context":null)"),
       [](const Message& m) { EXPECT_FALSE(m.binary_content || m.reply_to_msg); }},
      {with(R"(,"transport_peer_id":"p","x":{"a":[1,null]},"y":null)"),
       [](const Message& m) { EXPECT_FALSE(m.transport_peer_id); }},
      {with(R"(,"metadata":{"k":"1","k":"2"})"), [](const Message& m) { EXPECT_EQ(m.metadata.at("k"), "2"); }},
      {with(R"(,"reply_to_msg":"{00112233-4455-6677-8899-AABBCCDDEEFF}")"),
       [](const Message& m) { EXPECT_EQ(m.reply_to_msg->to_string(), "00112233-4455-6677-8899-aabbccddeeff"); }},
      {with(R"(,"lamport_clock":18446744073709551615)"),
       [](const Message& m) { EXPECT_EQ(m.lamport_clock, UINT64_MAX); }},
      {with("") + " \n\t\r ", [](const Message&) {}},
      {R"(["urn:uuid:00112233-4455-6677-8899-aabbccddeeff","alice","bob","chat",{"critical":null},255,0,-1,0,"text","hi"])",
       [](const Message& m) {
         EXPECT_EQ(m.priority, MessagePriority::Critical);
         EXPECT_EQ(m.ttl, 255);
         EXPECT_EQ(m.timestamp, -1);
         // The array stops at its eleventh element, content, so the members after it take their
         // defaults, requires_ack included.
         EXPECT_TRUE(m.requires_ack);
       }},
  };
  for (const auto& c : cases) {
    auto m = Message::from_json(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().display();
    c.check(*m);
  }
  // A priority read as "High" is written back as "high".
  auto m = Message::from_json(with(R"(,"content_type":"Image")"));
  // The fallback is not reversible: "Image" was read as File, so "file" is what gets written.
  EXPECT_NE(m->to_json().find(R"("content_type":"file")"), std::string::npos);
}

TEST(MessageJson, Refusals) {
  const std::string no_id = std::string("{") + std::string(kRequired).substr(std::string(kRequired).find("\"sender\"")) + "}";
  // When several members are absent, the first in declared order is named: a text with just id and
  // recipient reports sender. 256 is an invalid value for a byte, but 2^64 no longer fits an
  // integer, is read as floating point and so is an invalid type. An eight-element array reports
  // length 10 because elements 9 and 10, lamport_clock and content_type, have defaults, and
  // content is the first required one not found.
  const std::pair<std::string, std::string> cases[] = {
      {no_id, "missing field `id`"},
      {R"({"id":"00112233-4455-6677-8899-aabbccddeeff","recipient":"bob"})", "missing field `sender`"},
      {with(R"(,"metadata":{},"metadata":{})"), "duplicate field `metadata`"},
      {with(R"(,"reply_to_msg":null,"reply_to_msg":null)"), "duplicate field `reply_to_msg`"},
      {with(R"(,"content":"again")"), "duplicate field `content`"},
      {"null", "invalid type: null, expected struct Message"},
      {"\"text\"", "invalid type: string \"text\", expected struct Message"},
      {with(R"(,"content_type":null)"), "invalid type: null, expected a content type string"},
      {with(R"(,"content_type":3)"), "invalid type: integer `3`, expected a content type string"},
      {with(R"(,"requires_ack":null)"), "invalid type: null, expected a boolean"},
      {with(R"(,"metadata":{"k":1})"), "invalid type: integer `1`, expected a string"},
      {with(R"(,"metadata":null)"), "invalid type: null, expected a map"},
      {with(R"(,"binary_content":[256])"), "invalid value: integer `256`, expected u8"},
      {with(R"(,"binary_content":"AAE=")"), "invalid type: string \"AAE=\", expected a sequence"},
      {with(R"(,"lamport_clock":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with(R"(,"reply_to_msg":"nope")"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {with(R"(,"reply_to_msg":5)"), "invalid type: integer `5`, expected a UUID string"},
      {R"({"priority":{1e999}})", "number out of range at line 1 column 18"},
      {with("") + " x", "trailing characters"},
      {with("") + with(""), "trailing characters"},
      {R"(["00112233-4455-6677-8899-aabbccddeeff","alice","bob"])",
       "invalid length 3, expected struct Message with 18 elements"},
      {R"(["00112233-4455-6677-8899-aabbccddeeff","alice","bob","chat","low",1,0,5])",
       "invalid length 10, expected struct Message with 18 elements"},
      {R"(["00112233-4455-6677-8899-aabbccddeeff","alice","bob","chat","low",1,0,5,0,"text"])",
       "invalid length 10, expected struct Message with 18 elements"},
  };
  for (const auto& [text, error] : cases) {
    auto m = Message::from_json(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().display(), error) << text;
  }
}

TEST(MessageJson, FieldRulesTable) {
  // Each member value replaces the example's; true = accepted.
  struct Case {
    const char* member;
    const char* value;
    bool ok;
  };
  // Numbers must be written as plain integers: 8.0 and 1e1 are refused although their values are
  // whole. Priority takes the lower-case and capitalised names but not all capitals, and its
  // object form must hold one name with null.
  const Case cases[] = {
      {"ttl", "255", true},        {"ttl", "0", true},          {"ttl", "256", false},        {"ttl", "-1", false},
      {"ttl", "8.0", false},       {"hop_count", "1e1", false}, {"timestamp", "-9223372036854775808", true},
      {"timestamp", "9223372036854775808", false},              {"timestamp", "1.5", false},
      {"priority", "\"low\"", true}, {"priority", "\"Critical\"", true}, {"priority", "\"LOW\"", false},
      {"priority", "1", false},    {"priority", "{\"high\":1}", false}, {"priority", "{\"high\":null,\"low\":null}", false},
      {"priority", "null", false}, {"content", "null", false},  {"content", "\"\"", true},
      {"sender", "\"\"", false},   {"sender", "\"a:b\"", false}, {"sender", "\"a\\u0001\"", false},
      {"app_id", "\"a/b\"", false}, {"id", "\"00112233445566778899AABBCCDDEEFF\"", true},
      {"id", "\"00000000-0000-0000-0000-000000000000\"", true},
  };
  for (const auto& c : cases) {
    std::string text = with("");
    std::string key = std::string("\"") + c.member + "\":";
    auto at = text.find(key) + key.size();
    // For a string the search for the end starts at its closing quote, for a number at its first
    // digit; both stop at the next comma or brace. With "ttl":8, `at` is the index of the 8 and
    // `end` that of the comma after it, so one character is replaced.
    auto end = text.find_first_of(",}", text[at] == '"' ? text.find('"', at + 1) : at);
    text.replace(at, end - at, c.value);
    auto m = Message::from_json(text);
    EXPECT_EQ(bool(m), c.ok) << text << (m ? "" : ": " + m.error().display());
  }
  // The counts given to replace include the quotes: 7 for "alice", 6 for "chat", 8 for "medium".
  EXPECT_EQ(Message::from_json(with("").replace(with("").find("\"alice\""), 7, "\"\"")).error().display(),
            "Invalid user ID: User ID cannot be empty");
  EXPECT_EQ(Message::from_json(with("").replace(with("").find("\"chat\""), 6, "\"a:b\"")).error().display(),
            "Invalid app ID: App ID contains invalid characters ('/', '\\', or ':')");
  EXPECT_EQ(Message::from_json(with("").replace(with("").find("\"medium\""), 8, "\"HIGH\"")).error().display(),
            "unknown variant `HIGH`, expected one of `Low`, `low`, `Medium`, `medium`, `High`, `high`, `Critical`, "
            "`critical`");
}

TEST(MessageJson, ByteInputsRefuseInvalidUtf8) {
  std::string text = with(R"(,"metadata":{"k":"v"})");
  // 0xC3 opens a two-byte sequence but 0x28 is not a continuation byte, so the string is not valid
  // UTF-8.
  text.replace(text.find("\"v\""), 3, "\"\xC3\x28\"");
  EXPECT_FALSE(Message::from_json(text));
  // The bad byte sits in an ordinary literal because raw literals do not process escapes. The
  // member is unknown, which shows that names are checked even when the member would be skipped.
  std::string name = with(R"(,"x)" "\xff" R"(":1)");
  EXPECT_FALSE(Message::from_json(name));
}

TEST(MessageJson, StoredMessageMember) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("attempt_count");
  w.unsigned_int(1);
  // The helper writes the key as well as the value, so the caller must not write "message" first.
  write_stored_message(w, "message", example_message());
  w.end_object();
  EXPECT_TRUE(out.starts_with(R"({"attempt_count":1,"message":{"id":)"));
  base::json::Reader r(out);
  ASSERT_TRUE(r.begin_object("a map"));
  ASSERT_EQ(**r.next_key(), "attempt_count");
  // The value of attempt_count has to be consumed before the next key can be read.
  ASSERT_TRUE(r.skip());
  ASSERT_EQ(**r.next_key(), "message");
  EXPECT_EQ(read_stored_message(r).value(), example_message());
}

}  // namespace
}  // namespace kestrane::core
