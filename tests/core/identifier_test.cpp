/*
 * Pins down which texts are accepted as user, app, group and message identifiers, and the exact
 * wording of each refusal. Creating or parsing an identifier gives a result that holds either the
 * value or an error, so the loops first assert the outcome and then read the error. The tables
 * pair an input with its full expected message, which makes a change of wording fail here. The
 * last test builds errors directly, without a parser, to fix the text that display() makes from a
 * given detail.
 */
#include <gtest/gtest.h>

#include "core/group_id.h"
#include "core/identifier.h"
#include "core/message_id.h"

namespace kestrane::core {
namespace {

TEST(Identifiers, UserIdRefusals) {
  // Length is checked before content: 300 colons are refused for their 300 bytes, not for the
  // forbidden character. The limit is inclusive, so 257 bytes is the shortest text refused for
  // length.
  const std::pair<std::string, const char*> cases[] = {
      {"", "Invalid user ID: User ID cannot be empty"},
      {".", "Invalid user ID: User ID cannot be '.' or '..' (path traversal)"},
      {"..", "Invalid user ID: User ID cannot be '.' or '..' (path traversal)"},
      {"a\tb", "Invalid user ID: User ID contains ASCII control characters"},
      {"a\x7f", "Invalid user ID: User ID contains ASCII control characters"},
      {"a:b", "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
      {"a/b", "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
      {"a\\b", "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
      {std::string(257, 'a'), "Invalid user ID: User ID exceeds the maximum length of 256 bytes (257 bytes)"},
      {std::string(300, ':'), "Invalid user ID: User ID exceeds the maximum length of 256 bytes (300 bytes)"},
  };
  for (const auto& [text, error] : cases) {
    auto id = UserId::create(text);
    // ASSERT ends the test if a text is accepted, because error() below has meaning only on a
    // refusal.
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().kind(), CoreError::Kind::InvalidUserId);
    EXPECT_EQ(id.error().display(), error);
  }
  auto app = AppId::parse("a/b");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().display(), "Invalid app ID: App ID contains invalid characters ('/', '\\', or ':')");
}

TEST(Identifiers, AcceptedTextsAreKeptUnchanged) {
  // The last two texts end in U+0085 and U+200B as UTF-8; they pass because the control check
  // covers ASCII alone. "..." and ".a" pass because the dot rule matches whole texts, and 256
  // bytes is exactly the limit.
  const std::string ok[] = {std::string(256, 'a'), "...", ".a", " alice", "Alice", "a\xC2\x85", "a\xE2\x80\x8B"};
  for (const auto& text : ok) {
    auto id = UserId::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->as_str(), text);
  }
  // No trimming takes place, so a leading space makes a different user.
  EXPECT_NE(UserId::parse(" alice").value(), UserId::parse("alice").value());
}

TEST(Identifiers, GroupIds) {
  // An empty ID is refused as a whole, with its own message. Other texts are split at ':' and each
  // piece must hold something: "group::b" has an empty middle piece, "group:" an empty last one
  // and ":a" an empty first one.
  const std::pair<std::string, const char*> refused[] = {
      {"", "Invalid group id: Group ID cannot be empty"},
      {std::string(4097, 'a'), "Invalid group id: Group ID length 4097 exceeds maximum 4096"},
      {"group::b", "Invalid group id: Group ID segment cannot be empty"},
      {"group:", "Invalid group id: Group ID segment cannot be empty"},
      {":a", "Invalid group id: Group ID segment cannot be empty"},
      {"group:..", "Invalid group id: Group ID segment cannot be '.' or '..' (path traversal)"},
      {"group:a/b", "Invalid group id: Group ID segment contains invalid characters ('/', '\\', or ':')"},
      {"group:a\nb", "Invalid group id: Group ID segment contains ASCII control characters"},
  };
  for (const auto& [text, error] : refused) {
    auto g = GroupId::create(text);
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error().kind(), SealedError::Kind::InvalidGroupId);
    EXPECT_EQ(g.error().display(), error);
  }
  EXPECT_TRUE(GroupId::create("group:a:b"));
  EXPECT_TRUE(GroupId::create("session:" + std::string(300, 'a') + ":b"));  // segments have no limit of their own
  EXPECT_TRUE(GroupId::create(std::string(4096, 'a')));
}

TEST(Identifiers, MessageIdTextForms) {
  auto lower = parse_message_id("00112233-4455-6677-8899-aabbccddeeff").value();
  EXPECT_EQ(parse_message_id("00112233-4455-6677-8899-AABBCCDDEEFF").value(), lower);
  EXPECT_EQ(display_message_id(lower), "00112233-4455-6677-8899-aabbccddeeff");
  // "{}" and "urn:uuid:" hold no digits, yet they fail on the group count, where the bare empty
  // text fails on the simple-format length. Character positions count from 1: the 'g' follows
  // eight digits and a hyphen, so it is found at 10.
  const std::pair<const char*, const char*> refused[] = {
      {"", "Invalid message: Invalid message id: invalid length: expected length 32 for simple format, found 0"},
      {"{}", "Invalid message: Invalid message id: invalid group count: expected 5, found 1"},
      {"urn:uuid:", "Invalid message: Invalid message id: invalid group count: expected 5, found 1"},
      {"0011223344556677889aabbccddeeff",
       "Invalid message: Invalid message id: invalid length: expected length 32 for simple format, found 31"},
      {"00112233-g455-6677-8899-aabbccddeeff",
       "Invalid message: Invalid message id: invalid character: expected an optional prefix of `urn:uuid:` followed "
       "by [0-9a-fA-F-], found `g` at 10"},
  };
  for (auto [text, error] : refused) {
    auto id = parse_message_id(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().display(), error);
  }
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(CoreError::invalid_message("x").display(), "Invalid message: x");
  EXPECT_EQ(CoreError::invalid_ttl(0).display(), "Invalid TTL: 0");
  EXPECT_EQ(CoreError::invalid_hop_count(255).display(), "Invalid hop count: 255");
  EXPECT_EQ(CoreError::serialization("s").display(), "Serialization error: s");
  EXPECT_EQ(CoreError::deserialization("d").display(), "Deserialization error: d");
  EXPECT_EQ(CoreError::invalid_service_id("v").display(), "Invalid service ID: v");
  // An identifier error carries its finished message, so display() puts no prefix before it.
  EXPECT_EQ(CoreError::identifier("whole text").display(), "whole text");
  EXPECT_EQ(CoreError::identifier("").tag(), 8);
  EXPECT_EQ(SealedError::serialization("a").display(), "Serialization failed: a");
  EXPECT_EQ(SealedError::deserialization("b").display(), "Deserialization failed: b");
  EXPECT_EQ(SealedError::invalid_public_key("c").display(), "Invalid public key: c");
  EXPECT_EQ(SealedError::field_too_large(70000).display(),
            "Field too large for canonical payload length prefix: 70000 bytes");
}

}  // namespace
}  // namespace kestrane::core
