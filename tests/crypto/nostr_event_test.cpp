/*
 * Signs events with one fixed key pair, then checks the signed fields, the relay frame written
 * from them and what parsing and verification accept. Several tests go full circle: an event is
 * signed, framed for the relay, cut out of the frame again, parsed and verified, so the writer and
 * the reader have to agree on one form. Malformed JSON and invalid UTF-8 must come back as
 * Serialization errors. The last tests compare subscription frames and tags with fixed texts and
 * need no key.
 */
#include <gtest/gtest.h>

#include <map>

#include "crypto/nostr_event.h"
#include "test_util.h"

namespace kestrane::crypto {
namespace {

class NostrEventTest : public ::testing::Test {
 protected:
  // The secret is the bytes 0x00 to 0x1f. The known public key, id and signature below follow from
  // it, so changing it invalidates those literals.
  NostrEventTest() {
    base::Bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
    author.emplace(*derive_nostr_signing_key(secret));
  }
  // For input that is expected to sign, since the result is dereferenced even after a recorded
  // failure. Tests of refused input call sign_nostr_event directly.
  NostrEvent sign(NostrTags tags, std::string content, std::int64_t created_at = 1'700'000'000,
                  std::uint32_t kind = 1059) {
    auto e = sign_nostr_event(*author, kind, std::move(tags), std::move(content), created_at);
    EXPECT_TRUE(e) << e.error().display();
    return *e;
  }
  // False both for text that does not parse and for an event that parses but fails verification,
  // so callers cannot tell the two apart.
  static bool verifies(const std::string& json) {
    auto parsed = parse_nostr_event(json);
    return parsed && verify_nostr_event(*parsed);
  }
  // The relay frame's event object.
  static std::string event_object(const NostrEvent& e) {
    std::string frame = *nostr_relay_event_frame(e);
    // The prefix is 9 characters and the closing bracket 1, hence the 10: a frame of 300
    // characters yields the 290 from index 9 to 298.
    return frame.substr(9, frame.size() - 10);  // strip ["EVENT", and ]
  }
  std::optional<NostrKeypair> author;
};

// An event computed independently: quotation mark, backslash, line feed,
// U+0001, solidus, a non-ASCII letter and U+007F in the content, a negative
// created_at.
TEST_F(NostrEventTest, KnownEventAndEscaping) {
  // The space after \xa9 matters to C++ too: a hex escape runs on through hex digits, so the d
  // would otherwise become part of it.
  const std::string content = "q\" b\\ n\n c\x01 s/ \xc3\xa9 d\x7f";
  NostrEvent e = sign({{"p", "abc"}, {"d", "x"}}, content, -5);
  EXPECT_EQ(e.pubkey, "32ea58a6f5c1bc9645eefdfc401216a89e8d7f8477d9566bdc695be033ffe2a3");
  EXPECT_EQ(e.id, "3f7e5b12a2c361b3b19f9cde72cb874584239773261dd81974b2243e966bea0e");
  EXPECT_EQ(e.sig,
            "1b244e44473e50a91643a72e80a6ca5c37695bf65e467564d4965597b98acd71e10c6661634beda5ae4e0254b7997aaa612fc1d2bf3"
            "127fd6158a014954f53af");
  // Members are written in alphabetical order. The quotation mark, backslash, line feed and U+0001
  // are escaped, while the solidus, the two UTF-8 bytes of the letter and U+007F go out as they
  // are.
  EXPECT_EQ(*nostr_relay_event_frame(e),
            "[\"EVENT\",{\"content\":\"q\\\" b\\\\ n\\n c\\u0001 s/ \xc3\xa9 d\x7f\",\"created_at\":-5,\"id\":\"" + e.id +
                "\",\"kind\":1059,\"pubkey\":\"" + e.pubkey + "\",\"sig\":\"" + e.sig +
                "\",\"tags\":[[\"p\",\"abc\"],[\"d\",\"x\"]]}]");
  EXPECT_TRUE(verifies(event_object(e)));
  // Deterministic: the same input signs to the same event.
  EXPECT_EQ(sign({{"p", "abc"}, {"d", "x"}}, content, -5), e);
}

TEST_F(NostrEventTest, NoTags) {
  NostrEvent e = sign({}, "hi");
  // The tags go into the id as JSON text, so an event without tags still contributes an empty
  // array.
  EXPECT_EQ(base::to_hex(nostr_event_id(e.pubkey, e.created_at, e.kind, "[]", "hi")), e.id);
  EXPECT_NE(nostr_relay_event_frame(e)->find("\"tags\":[]}"), std::string::npos);
  EXPECT_TRUE(verifies(event_object(e)));
}

TEST_F(NostrEventTest, VerificationCases) {
  NostrEvent e = sign({{"p", "tag"}}, "content");
  // Builds the event object with one member changed. The value is pasted in as raw JSON, so string
  // values must bring their own quotation marks, and an empty value leaves the member out.
  auto with = [&](const std::string& member, const std::string& value) {
    // Member order does not matter: a hand-written object in another order.
    std::map<std::string, std::string> m = {{"id", "\"" + e.id + "\""},
                                            {"pubkey", "\"" + e.pubkey + "\""},
                                            {"created_at", std::to_string(e.created_at)},
                                            {"kind", std::to_string(e.kind)},
                                            {"tags", "[[\"p\",\"tag\"]]"},
                                            {"content", "\"content\""},
                                            {"sig", "\"" + e.sig + "\""}};
    if (value.empty()) {
      m.erase(member);
    } else {
      m[member] = value;
    }
    // Opening with an unknown member lets each later one start with a comma, and makes the valid
    // rows show that unknown members are ignored.
    std::string out = "{\"extra\":{\"ignored\":[1,2]}";
    // Walking the sorted map backwards writes tags first and content last, the reverse of the
    // order in the relay frame.
    for (auto it = m.rbegin(); it != m.rend(); ++it) out += ",\"" + it->first + "\":" + it->second;
    return out + "}";
  };
  std::string upper_id = e.id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_sig = e.sig;
  // Swapping one hex digit for another keeps the length and the hex form, so this row tests the
  // signature itself and not its decoding.
  other_sig[10] = other_sig[10] == '0' ? '1' : '0';
  // The valid rows show that the case of the id's hex digits and the white space inside tags do
  // not count. Numbers must be plain integers in range: 1059.0 is refused although it equals the
  // kind, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  struct Case {
    const char* what;
    std::string json;
    bool valid;
  } cases[] = {
      {"as signed", with("kind", std::to_string(e.kind)), true},
      {"upper-case id", with("id", "\"" + upper_id + "\""), true},
      {"tags with white space", with("tags", "[ [ \"p\" , \"tag\" ] ]"), true},
      {"63-character pubkey", with("pubkey", "\"" + e.pubkey.substr(1) + "\""), false},
      {"negative kind", with("kind", "-1059"), false},
      {"fractional kind", with("kind", "1059.0"), false},
      {"fractional created_at", with("created_at", "1700000000.5"), false},
      {"created_at beyond 64 bits", with("created_at", "9223372036854775808"), false},
      {"changed content", with("content", "\"other\""), false},
      {"changed tags", with("tags", "[[\"p\",\"tog\"]]"), false},
      {"id one character short", with("id", "\"" + e.id.substr(1) + "\""), false},
      {"other signature", with("sig", "\"" + other_sig + "\""), false},
      {"signature not hex", with("sig", "\"xyz\""), false},
      {"missing sig", with("sig", ""), false},
      {"content not a string", with("content", "7"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifies(c.json), c.valid) << c.what << ": " << c.json;
}

TEST_F(NostrEventTest, ParseRefusesMalformedJson) {
  NostrEvent e = sign({}, "x");
  std::string good = event_object(e);
  // The third text is a complete event followed by a stray character. White space after the event
  // is accepted, as the last check shows.
  for (const std::string& bad : {std::string("[1,2]"), std::string("{\"id\":"), good + " x",
                                 std::string("{\"kind\":1,\"kind\":2}"), std::string("\"text\"")}) {
    auto r = parse_nostr_event(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), NostrError::Kind::Serialization) << bad;
  }
  // This object lacks the other members as well, yet the repeated one is what gets reported.
  EXPECT_EQ(parse_nostr_event("{\"kind\":1,\"kind\":2}").error().display(),
            "Serialization error: duplicate field `kind`");
  EXPECT_TRUE(parse_nostr_event(good + " \n"));
}

TEST_F(NostrEventTest, RefusesTextsThatAreNotUtf8) {
  // The byte 0xff never occurs in UTF-8. The tag below ends in 0xc3, which announces a second byte
  // that does not follow.
  auto content = sign_nostr_event(*author, 4, {}, "bad \xff", 0);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().kind(), NostrError::Kind::Serialization);
  auto tag = sign_nostr_event(*author, 4, {{"p", "\xc3"}}, "ok", 0);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().kind(), NostrError::Kind::Serialization);
}

TEST(NostrSubscription, FilterText) {
  EXPECT_EQ(*nostr_frame_subscription("aa", "sub-1", 1'700'000'000),
            "[\"REQ\",\"sub-1\",{\"#p\":[\"aa\"],\"kinds\":[4,1059],\"limit\":500,\"since\":1700000000}]");
  EXPECT_EQ(*nostr_frame_subscription("aa", "s", 0), "[\"REQ\",\"s\",{\"#p\":[\"aa\"],\"kinds\":[4,1059],\"limit\":500,\"since\":0}]");
  // A negative start time is raised to zero, so -7 gives the same frame as 0.
  EXPECT_EQ(*nostr_frame_subscription("aa", "s", -7), *nostr_frame_subscription("aa", "s", 0));
}

TEST(NostrTags, RoutingAndDiscoveryTags) {
  base::AddressBytes address{};
  for (std::size_t i = 0; i < address.size(); ++i) address[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*nostr_routing_tag(address), "a63a85942ea47c1777e77846f84721724e19c71ca64b2ff815c41c9095c2575a");
  // The name is taken as given, without folding case: "alice" and "Alice" have different tags.
  EXPECT_EQ(*nostr_discovery_tag("alice"), "6328adf463552158661d080ab452aed99ce5c3ac10208768fbd20e94ae489ded");
  EXPECT_EQ(*nostr_discovery_tag("Alice"), "600f556bbbe0808c3aff75f3f45a28072e8c475051f7ed014fb0ebabb5c025ea");
}

}  // namespace
}  // namespace kestrane::crypto
