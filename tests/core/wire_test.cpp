#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "core/wire.h"
#include "message_fixture.h"

namespace kestrane::core {
namespace {

using testing::example_message;

constexpr const char* kExampleFrame =
    "f5"
    "00112233445566778899aabbccddeeff"
    "05616c696365"
    "03626f62"
    "0463686174"
    "01"
    "08"
    "00"
    "80a0abfef962"
    "05"
    "00"
    "026869"
    "00"
    "00"
    "01016b0176"
    "01"
    "00"
    "00"
    "00";

base::Bytes hex(const std::string& h) { return base::from_hex(h).value(); }

TEST(WireFrame, WorkedExample) {
  base::Bytes frame = hex(kExampleFrame);
  ASSERT_EQ(frame.size(), 57u);
  EXPECT_EQ(encode_wire_v1(example_message()).value(), frame);
  EXPECT_EQ(decode_wire_v1(frame).value(), example_message());
  frame.push_back(0xAB);  // bytes after the last field change nothing
  EXPECT_EQ(decode_wire_v1(frame).value(), example_message());
}

TEST(WireFrame, Refusals) {
  auto patch = [](std::size_t offset, const std::string& bytes) {
    base::Bytes f = hex(kExampleFrame);
    base::Bytes p = hex(bytes);
    std::copy(p.begin(), p.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
    return f;
  };
  // Offsets in the example: sender text at 18, requires_ack at 53, reply_to_msg at 54.
  base::Bytes truncated = hex(kExampleFrame);
  truncated.resize(30);
  base::Bytes empty_sender = hex(kExampleFrame);
  empty_sender[17] = 0;
  empty_sender.erase(empty_sender.begin() + 18, empty_sender.begin() + 23);
  const std::pair<base::Bytes, const char*> cases[] = {
      {{}, "Deserialization error: not a wire v1 frame: empty input"},
      {hex("7b"), "Deserialization error: not a wire v1 frame: unexpected leading byte 0x7B"},
      {hex("05"), "Deserialization error: not a wire v1 frame: unexpected leading byte 0x05"},
      {hex("f5"), "Deserialization error: wire v1 decode: Hit the end of buffer, expected more data"},
      {truncated, "Deserialization error: wire v1 decode: Hit the end of buffer, expected more data"},
      {patch(17, "ff"), "Deserialization error: wire v1 decode: Hit the end of buffer, expected more data"},
      {patch(53, "02"), "Deserialization error: wire v1 decode: Found a bool that wasn't 0 or 1"},
      {patch(54, "02"), "Deserialization error: wire v1 decode: Found an Option discriminant that wasn't 0 or 1"},
      {patch(18, "ff"), "Deserialization error: wire v1 decode: Tried to parse invalid utf-8"},
      {empty_sender, "Invalid user ID: User ID cannot be empty"},
  };
  for (const auto& [frame, error] : cases) {
    auto m = decode_wire_v1(frame);
    ASSERT_FALSE(m) << error;
    EXPECT_EQ(m.error().display(), error);
  }
}

// The example frame up to (not including) its last three optional/list bytes,
// then `tail` in their place.
base::Bytes example_with_tail(const std::string& tail_hex) {
  base::Bytes f = hex(kExampleFrame);
  f.resize(f.size() - 3);
  base::Bytes t = hex(tail_hex);
  f.insert(f.end(), t.begin(), t.end());
  return f;
}

TEST(WireFrame, VarintLimitsAndLamportCeiling) {
  base::Bytes f = hex(kExampleFrame);
  // lamport_clock at offset 41 (one byte 05): replace with 2^64-1.
  base::Bytes big = f;
  big.erase(big.begin() + 41);
  base::Bytes v = hex("ffffffffffffffffff01");
  big.insert(big.begin() + 41, v.begin(), v.end());
  EXPECT_EQ(decode_wire_v1(big).value().lamport_clock, 9223372036854775807ull);
  big[50] = 0x02;
  auto bad = decode_wire_v1(big);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("Deserialization error: wire v1 decode: Found a varint"));
  // An over-long form is accepted.
  base::Bytes longer = f;
  longer[41] = 0x85;
  longer.insert(longer.begin() + 42, 0x00);
  EXPECT_EQ(decode_wire_v1(longer).value().lamport_clock, 5u);
}

TEST(WireFrame, PartsAndLenientBytes) {
  std::string quote = R"({"sender":"carol","text":"q"})";
  char len[3];
  std::snprintf(len, sizeof len, "%02zx", quote.size());
  std::string quote_part = std::string("02") + len + base::to_hex(base::as_bytes(quote));
  struct Case {
    std::string parts;  // count, then the parts
    bool ok;
    bool has_quote;
  };
  const Case cases[] = {
      {"01" "03" "0161", true, false},                     // kind 3 skipped
      {"01" "808003" "00", true, false},                   // kind 49152 skipped
      {"01" "808004" "00", false, false},                  // kind past 16 bits
      {"02" + quote_part + "02" "01" "7b", true, true},    // the second quote is ignored
      {"01" "01" "00", true, false},                       // an empty tail part
  };
  for (const auto& c : cases) {
    auto m = decode_wire_v1(example_with_tail("0000" + c.parts));
    ASSERT_EQ(bool(m), c.ok) << c.parts << (m ? "" : ": " + m.error().display());
    if (!m) continue;
    EXPECT_EQ(m->reply_context.has_value(), c.has_quote) << c.parts;
    EXPECT_EQ(m->content, "hi");
  }
}

TEST(WireFrame, PriorityAndContentTypeFallbacks) {
  const std::pair<std::uint8_t, MessagePriority> prios[] = {
      {0, MessagePriority::Low}, {3, MessagePriority::Critical}, {4, MessagePriority::Medium}, {255, MessagePriority::Medium}};
  for (auto [b, p] : prios) {
    base::Bytes f = hex(kExampleFrame);
    f[32] = b;
    EXPECT_EQ(decode_wire_v1(f).value().priority, p);
  }
  const std::pair<std::uint8_t, ContentType> types[] = {
      {8, ContentType::Poll}, {9, ContentType::File}, {200, ContentType::File}};
  for (auto [b, t] : types) {
    base::Bytes f = hex(kExampleFrame);
    f[42] = b;
    EXPECT_EQ(decode_wire_v1(f).value().content_type, t);
  }
}

TEST(WireFrame, MetadataIsSortedAndLaterDuplicatesWin) {
  Message m = example_message();
  m.metadata = {{"b", "1"}, {"a", "2"}, {"ab", "3"}};
  base::Bytes f = encode_wire_v1(m).value();
  std::string h = base::to_hex(f);
  EXPECT_NE(h.find("03" "0161" "0132" "026162" "0133" "0162" "0131"), std::string::npos);
  // k=1 then k=2 decodes to k=2.
  base::Bytes dup = hex(kExampleFrame);
  base::Bytes entries = hex("02016b0131016b0132");
  dup.erase(dup.begin() + 48, dup.begin() + 53);
  dup.insert(dup.begin() + 48, entries.begin(), entries.end());
  auto d = decode_wire_v1(dup);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"k", "2"}}));
}

struct CompactionCase {
  std::string content;
  std::size_t field11;     // bytes of content carried in field 11
  std::size_t part_bytes;  // bytes of the kind-1 part, 0 for none
};

std::vector<CompactionCase> compaction_cases() {
  base::Bytes b48(48);
  for (int i = 0; i < 48; ++i) b48[i] = static_cast<std::uint8_t>(i);
  std::string t64 = base::base64_encode(b48);
  base::Bytes b46(b48.begin(), b48.begin() + 46);
  std::string t46 = base::base64_encode(b46);
  std::string nonzero_bits = std::string(60, 'A') + "AB==";
  return {
      {std::string(63, 'a'), 63, 0},
      {t64, 0, 48},
      {"img " + t64, 4, 48},
      {"photo" + t64, 1, 51},
      {std::string(100, 'a'), 0, 75},
      {t46, 0, 46},
      {nonzero_bits, 64, 0},
      {t64 + "-", 65, 0},
      {t64 + "_", 65, 0},
      {"h\xC3\xA9llo " + t64, 7, 48},
  };
}

TEST(WireFrame, ContentCompaction) {
  for (const auto& c : compaction_cases()) {
    Message m = example_message();
    m.content = c.content;
    base::Bytes f = encode_wire_v1(m).value();
    auto back = decode_wire_v1(f);
    ASSERT_TRUE(back) << c.content;
    EXPECT_EQ(back->content, c.content);
    // Field 11 starts at offset 43: its one-byte length (all cases are short).
    EXPECT_EQ(f[43], c.field11) << c.content;
    std::size_t expected_size = 57 - 2 + c.field11 + (c.part_bytes ? 1 + (c.part_bytes > 127 ? 2 : 1) + c.part_bytes : 0);
    EXPECT_EQ(f.size(), expected_size) << c.content;
  }
  // The 48 bytes 0x00..0x2F travel as the part 01 01 30 + bytes, field 11 empty.
  Message m = example_message();
  base::Bytes b48(48);
  for (int i = 0; i < 48; ++i) b48[i] = static_cast<std::uint8_t>(i);
  m.content = base::base64_encode(b48);
  std::string h = base::to_hex(encode_wire_v1(m).value());
  EXPECT_EQ(h.substr(86, 2), "00");
  EXPECT_TRUE(h.ends_with("000001" "01" "30" + base::to_hex(b48)));
}

// A received sealed content is kept as the bytes its base64 stands for,
// read straight from either frame form; spelled out, it is the text the
// sender wrote, and written again it gives the same frames. Contents that
// are not the marker and canonical base64 stay text.
TEST(WireFrame, ReceivedSealedContentKeepsItsBytes) {
  constexpr std::string_view kMarker = "__SEALED__";
  base::Bytes b100(100);
  for (std::size_t i = 0; i < b100.size(); ++i) b100[i] = static_cast<std::uint8_t>(i * 7);
  const std::string long_b64 = base::base64_encode(b100);
  struct Case {
    std::string content;
    bool kept_as_bytes_json;  // the JSON frame decodes any canonical base64
    bool kept_as_bytes_wire;  // the wire frame keeps only a tail that travelled raw
  };
  const Case cases[] = {
      {std::string(kMarker) + long_b64, true, true},
      {std::string(kMarker) + "aGk=", true, false},  // short: no raw tail
      {std::string(kMarker), false, false},
      {std::string(kMarker) + long_b64 + "=", false, false},  // not canonical
      {std::string(kMarker) + "{\"a\":1}", false, false},
      {"x" + std::string(kMarker) + long_b64, false, false},
      {"hi " + long_b64, false, false},
      {std::string(kMarker) + long_b64.substr(0, 20) + "\n" + long_b64.substr(20), false, false},
  };
  for (const auto& c : cases) {
    Message m = example_message();
    m.content = c.content;
    const std::string json = m.to_json();
    const base::Bytes wire = encode_wire_v1(m).value();
    for (const bool as_wire : {false, true}) {
      SCOPED_TRACE(c.content + (as_wire ? " (wire)" : " (json)"));
      std::optional<Message> got;
      if (as_wire) {
        if (auto v = decode_wire_v1(wire, kMarker)) got = std::move(*v);
      } else if (auto v = Message::from_json(json, kMarker)) {
        got = std::move(*v);
      }
      ASSERT_TRUE(got);
      const bool kept = as_wire ? c.kept_as_bytes_wire : c.kept_as_bytes_json;
      ASSERT_EQ(got->sealed_bytes.has_value(), kept);
      if (kept) {
        EXPECT_EQ(got->content, kMarker);
        EXPECT_EQ(*got->sealed_bytes, base::base64_decode(std::string_view(c.content).substr(kMarker.size())).value());
      }
      // Written again as it stands, then spelled out: what was sent.
      EXPECT_EQ(got->to_json(), json);
      EXPECT_EQ(encode_wire_v1(*got).value(), wire);
      got->spell_out_content();
      EXPECT_FALSE(got->sealed_bytes);
      EXPECT_EQ(*got, m);
    }
  }
  // Without a marker nothing is kept as bytes; a later content member replaces an earlier sealed one.
  Message m = example_message();
  m.content = std::string(kMarker) + long_b64;
  EXPECT_FALSE(decode_wire_v1(encode_wire_v1(m).value())->sealed_bytes);
  EXPECT_FALSE(Message::from_json(m.to_json())->sealed_bytes);
  std::string twice = m.to_json();
  twice.insert(twice.size() - 1, ",\"content\":\"plain\"");
  if (auto again = Message::from_json(twice, kMarker)) {
    EXPECT_FALSE(again->sealed_bytes);
    EXPECT_EQ(again->content, "plain");
  }
}

TEST(WireFrame, EmbeddedRecords) {
  Message m = example_message();
  m.media_metadata = testing::media("image/png", "a.png", 10);
  m.media_metadata->encryption_key = "k";
  m.forwarded_from = ForwardInfo{testing::user("carol"), testing::uuid("00112233-4455-6677-8899-aabbccddeeff"), -1, 2};
  m.reply_context = ReplyContext{testing::user("dave"), "quoted", 5, "Photo", "image"};
  m.reply_to_msg = testing::uuid("ffffffff-ffff-4fff-bfff-ffffffffffff");
  m.binary_content = base::Bytes{1, 2, 3};
  base::Bytes f = encode_wire_v1(m).value();
  auto back = decode_wire_v1(f);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);  // key material is written when present; stripping is the caller's step
  EXPECT_EQ(back->media_metadata->encryption_key, "k");

  auto with_media_text = [&](const std::string& json) {
    Message plain = example_message();
    base::Bytes frame = encode_wire_v1(plain).value();
    // Field 13 marker sits right after the binary_content marker (offset 54 - 1 for the shorter content).
    std::size_t at = 1 + 16 + 6 + 4 + 5 + 3 + 6 + 1 + 1 + 3 + 1;
    frame[at] = 1;
    base::Bytes payload;
    payload.push_back(static_cast<std::uint8_t>(json.size()));
    payload.insert(payload.end(), json.begin(), json.end());
    frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at) + 1, payload.begin(), payload.end());
    return decode_wire_v1(frame);
  };
  auto null_media = with_media_text("null");
  ASSERT_FALSE(null_media);
  EXPECT_EQ(null_media.error().display(),
            "Deserialization error: media_metadata: invalid type: null, expected struct MediaMetadata");
  std::string record = R"({"mime_type":"m","file_name":"f","file_size":1})";
  EXPECT_TRUE(with_media_text(record + " \n"));
  auto trailing = with_media_text(record + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().display(), "Deserialization error: media_metadata: trailing characters");
}

TEST(WireFrame, BadJsonIsReportedBeforeBadIdentifiers) {
  Message m = example_message();
  m.forwarded_from = ForwardInfo{testing::user("carol"), testing::uuid("00112233-4455-6677-8899-aabbccddeeff"), 1, 1};
  base::Bytes f = encode_wire_v1(m).value();
  f[17] = 0;  // empty sender...
  f.erase(f.begin() + 18, f.begin() + 23);
  auto ok_json = decode_wire_v1(f);
  ASSERT_FALSE(ok_json);
  EXPECT_EQ(ok_json.error().display(), "Invalid user ID: User ID cannot be empty");
  // ...and a broken forwarding record: the JSON error wins.
  std::string h = base::to_hex(f);
  auto pos = h.find(base::to_hex(base::as_bytes("\"forward_count\":1}")));
  ASSERT_NE(pos, std::string::npos);
  f[pos / 2 + 17] = '!';
  auto bad_json = decode_wire_v1(f);
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().display().starts_with("Deserialization error: forwarded_from: ")) << bad_json.error().display();
}

TEST(WireFrame, NoReservationOnTrust) {
  // A metadata count of 2^63 with no bytes behind it fails cleanly.
  base::Bytes f = hex(kExampleFrame);
  f.resize(48);
  base::Bytes huge = hex("ffffffffffffffff7f");
  f.insert(f.end(), huge.begin(), huge.end());
  auto m = decode_wire_v1(f);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "Deserialization error: wire v1 decode: Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace kestrane::core
