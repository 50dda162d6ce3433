/*
 * Checks the naming rules for spaces, documents and map keys, and the texts of the data errors,
 * both on their own and after conversion to a protocol error. Names are compared through the full
 * message, which quotes the refused name with quote_name and then gives the reason. Space and
 * document names run through one table, since their rules differ only in part.
 */
#include <gtest/gtest.h>

#include <string>

#include "data_store/data_error.h"
#include "data_store/names.h"

namespace kestrane::data_store {
namespace {

struct NameCase {
  std::string text;
  const char* space_reason;  // nullptr: accepted
  const char* doc_reason;
};

TEST(DataNames, SpaceAndDocumentRules) {
  const std::string max(128, 'a');
  // The length limit is 128 bytes and is tested before the characters: 200 spaces are reported as
  // too long, not as bad characters. A colon is allowed in a space name but not in a document
  // name. Only "." and ".." are refused as dot names; "..." passes.
  const NameCase cases[] = {
      {"a", nullptr, nullptr},
      {max, nullptr, nullptr},
      {max + "a", kReasonTooLong, kReasonTooLong},
      {std::string(200, ' '), kReasonTooLong, kReasonTooLong},
      {"team:alpha", nullptr, kReasonDocChars},
      {"caf\xC3\xA9", kReasonSpaceChars, kReasonDocChars},
      {"", kReasonEmpty, kReasonEmpty},
      {"-", nullptr, nullptr},
      {"_", nullptr, nullptr},
      {"...", nullptr, nullptr},
      {".", kReasonDotName, kReasonDotName},
      {"..", kReasonDotName, kReasonDotName},
      {"a/b", kReasonSpaceChars, kReasonDocChars},
      {"Notes", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto space = validate_space_id(c.text);
    auto doc = validate_doc_name(c.text);
    if (c.space_reason) {
      ASSERT_FALSE(space) << c.text;
      EXPECT_EQ(space.error().display(), "invalid name " + quote_name(c.text) + ": " + c.space_reason);
    } else {
      EXPECT_TRUE(space) << c.text;
    }
    if (c.doc_reason) {
      ASSERT_FALSE(doc) << c.text;
      EXPECT_EQ(doc.error().display(), "invalid name " + quote_name(c.text) + ": " + c.doc_reason);
    } else {
      EXPECT_TRUE(doc) << c.text;
    }
  }
}

TEST(DataNames, QuotedFormAndConversion) {
  EXPECT_EQ(validate_doc_name("").error().display(), "invalid name \"\": must not be empty");
  EXPECT_EQ(quote_name("a\"b\\c\td\n\r"), "\"a\\\"b\\\\c\\td\\n\\r\"");
  // The length is given because the string starts with a zero byte, which would otherwise end it
  // at once. Its three bytes are zero, the letter x and 0x01; zero has a short escape, while 0x01
  // is written as its hex code in braces.
  EXPECT_EQ(quote_name(std::string("\0x\x01", 3)), "\"\\0x\\u{1}\"");
  auto e = validate_doc_name("").error().into_protocol_error();
  EXPECT_EQ(e.kind(), protocol::ProtocolError::Kind::InvalidArgument);
  EXPECT_EQ(e.display(), "invalid name \"\": must not be empty");
}

TEST(DataNames, MapKeys) {
  EXPECT_TRUE(validate_map_key(std::string(256, 'k')));
  // Map keys may have up to 256 bytes, twice the limit for names. They may also hold spaces,
  // slashes and non-ASCII text, but must not be empty.
  EXPECT_EQ(validate_map_key(std::string(257, 'k')).error().display(),
            "invalid name " + quote_name(std::string(257, 'k')) + ": longer than MAX_KEY_LEN");
  EXPECT_TRUE(validate_map_key("a key/with \xC3\xA9"));
  EXPECT_FALSE(validate_map_key(""));
}

TEST(DataErrors, TextsAndConversions) {
  using K = protocol::ProtocolError::Kind;
  struct Case {
    DataError error;
    const char* display;
    K kind;
    const char* converted;
  };
  // Conversion sorts the errors into three protocol kinds. A document over its cap is too large,
  // but a single value over the same number of bytes is an invalid argument. An engine failure
  // becomes a corrupt document, so its text changes as well. Texts of invalid arguments pass
  // through unchanged.
  const Case cases[] = {
      {DataError::corrupt("x"), "document data is corrupt: x", K::DocumentCorrupt, "Document data is corrupt: x"},
      {DataError::poisoned(), "document handle is poisoned by an earlier decode failure", K::DocumentCorrupt,
       "Document data is corrupt: document handle poisoned by an earlier decode failure"},
      {DataError::over_cap(1048577, 1048576), "document is 1048577 bytes compacted, over the 1048576 byte cap",
       K::DocumentTooLarge, "Document is 1048577 bytes compacted, over the 1048576 byte cap"},
      {DataError::value_too_large(1048577, 1048576), "value is 1048577 bytes, over the 1048576 byte limit",
       K::InvalidArgument, "value is 1048577 bytes, over the 1048576 byte limit"},
      {DataError::invalid_attachment("size must not be zero"), "invalid attachment: size must not be zero",
       K::InvalidArgument, "invalid attachment: size must not be zero"},
      {DataError::out_of_range(6, 5), "position 6 is out of range for length 5", K::InvalidArgument,
       "position 6 is out of range for length 5"},
      {DataError::engine("T"), "data operation failed: T", K::DocumentCorrupt, "Document data is corrupt: T"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    auto p = c.error.into_protocol_error();
    EXPECT_EQ(p.kind(), c.kind) << c.display;
    EXPECT_EQ(p.display(), c.converted);
  }
  EXPECT_EQ(document_vanished().display(), "document vanished after open");
  std::optional<std::string> slot;
  // The slot keeps the first error's display text; the second call finds it filled and leaves it
  // alone.
  remember_first_error(slot, protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "one"));
  remember_first_error(slot, protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "two"));
  EXPECT_EQ(*slot, protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "one").display());
}

}  // namespace
}  // namespace kestrane::data_store
