/*
 * Checks how a DataValue is written as tagged JSON, how such JSON is read back, and which
 * attachment fields pass validation. The cases sit in tables, one row per input, and the loop
 * under each table holds the assertions. The first test feeds the written text straight back to
 * the reader, so writer and reader have to agree on the format. Reading checks only the shape of
 * an attachment: a hash of "h" reads back, and the limits on hash, size, name and mime belong to
 * validate_attachment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "data_store/data_value.h"

namespace kestrane::data_store {
namespace {

TEST(DataValueJson, WrittenTexts) {
  struct Case {
    DataValue value;
    std::string json;
  };
  const Case cases[] = {
      {DataValue::null(), "{\"kind\":\"null\"}"},
      {DataValue::boolean(true), "{\"kind\":\"bool\",\"value\":true}"},
      {DataValue::integer(-5), "{\"kind\":\"int\",\"value\":-5}"},
      {DataValue::real(5), "{\"kind\":\"float\",\"value\":5.0}"},
      {DataValue::real(-0.0), "{\"kind\":\"float\",\"value\":-0.0}"},
      {DataValue::real(0.0), "{\"kind\":\"float\",\"value\":0.0}"},
      {DataValue::real(1e16), "{\"kind\":\"float\",\"value\":1e16}"},
      {DataValue::real(1e15), "{\"kind\":\"float\",\"value\":1000000000000000.0}"},
      {DataValue::real(123.25), "{\"kind\":\"float\",\"value\":123.25}"},
      {DataValue::real(0.00001), "{\"kind\":\"float\",\"value\":0.00001}"},
      {DataValue::real(1e-6), "{\"kind\":\"float\",\"value\":1e-6}"},
      {DataValue::real(1.5e-7), "{\"kind\":\"float\",\"value\":1.5e-7}"},
      {DataValue::real(std::nan("")), "{\"kind\":\"float\",\"value\":null}"},
      {DataValue::real(std::numeric_limits<double>::infinity()), "{\"kind\":\"float\",\"value\":null}"},
      {DataValue::text("a\"\\\b\t\n\f\r\x01\x7f\xC3\xA9"),
       "{\"kind\":\"text\",\"value\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xC3\xA9\"}"},
      {DataValue::bytes({0, 255}), "{\"kind\":\"bytes\",\"value\":[0,255]}"},
      {DataValue::bytes({}), "{\"kind\":\"bytes\",\"value\":[]}"},
      {DataValue::attachment({std::string(64, 'a'), 7, std::nullopt, std::nullopt}),
       "{\"kind\":\"attachment\",\"hash\":\"" + std::string(64, 'a') + "\",\"size\":7}"},
      {DataValue::attachment({"h", 7, "n.txt", "text/plain"}),
       "{\"kind\":\"attachment\",\"hash\":\"h\",\"size\":7,\"name\":\"n.txt\",\"mime\":\"text/plain\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_json(), c.json);
    auto back = DataValue::from_value_json(c.value.to_json());
    // JSON has no NaN or infinity, so both are written as null, and the reader refuses null as a
    // float value. Those rows are the ones expected not to come back.
    const bool readable = !(c.value.kind() == DataValue::Kind::Float &&
                            !std::isfinite(std::get<double>(c.value.payload())));
    ASSERT_EQ(back.has_value(), readable) << c.json;
    if (readable) {
      EXPECT_TRUE(back->same_as(c.value)) << c.json;
    }
  }
}

TEST(DataValueJson, ReadShapes) {
  struct Case {
    const char* json;
    bool ok;
    DataValue expected;
  };
  // An object may give its members in any order and carry unknown ones, but a repeated kind or
  // value is refused. The array form goes by position: kind first, then the fields, with null for
  // an absent name. 9223372036854775808 is one more than a signed 64-bit integer holds. An int
  // refuses 5.0, yet a float takes 5; 1e400 is beyond a double.
  const Case cases[] = {
      {"{\"value\":3,\"kind\":\"int\"}", true, DataValue::integer(3)},
      {" {\"kind\":\"int\",\"value\":3,\"extra\":[1]} ", true, DataValue::integer(3)},
      {"{\"kind\":\"int\",\"value\":9223372036854775808}", false, {}},
      {"{\"kind\":\"int\",\"value\":5.0}", false, {}},
      {"{\"kind\":\"float\",\"value\":5}", true, DataValue::real(5)},
      {"{\"kind\":\"float\",\"value\":1e400}", false, {}},
      {"{\"kind\":\"bytes\",\"value\":[0,255]}", true, DataValue::bytes({0, 255})},
      {"{\"kind\":\"bytes\",\"value\":[256]}", false, {}},
      {"{\"kind\":\"bytes\",\"value\":\"ab\"}", false, {}},
      {"{\"kind\":\"int\",\"kind\":\"int\",\"value\":1}", false, {}},
      {"{\"kind\":\"int\",\"value\":1,\"value\":2}", false, {}},
      {"{\"kind\":\"Text\",\"value\":\"a\"}", false, {}},
      {"{\"value\":1}", false, {}},
      {"{\"kind\":\"text\"}", false, {}},
      {"{\"kind\":\"null\",\"value\":[1,2]}", true, DataValue::null()},
      {"[\"bool\",true]", true, DataValue::boolean(true)},
      {"[\"bool\"]", false, {}},
      {"[\"bool\",true,1]", false, {}},
      {"[\"null\"]", true, DataValue::null()},
      {"[]", false, {}},
      {"[\"attachment\",\"h\",3,null,\"m\"]", true, DataValue::attachment({"h", 3, std::nullopt, "m"})},
      {"{\"kind\":\"attachment\",\"hash\":\"h\",\"size\":0,\"name\":null}", true,
       DataValue::attachment({"h", 0, std::nullopt, std::nullopt})},
      {"{\"kind\":\"attachment\",\"size\":1}", false, {}},
      {"\"text\"", false, {}},
      {"5", false, {}},
      {"{}", false, {}},
      {"{\"kind\":\"null\"} x", false, {}},
      {"{\"kind\":", false, {}},
  };
  for (const auto& c : cases) {
    auto v = DataValue::from_value_json(c.json);
    // The error is streamed only when there is no value, because asking a successful result for
    // its error is not allowed.
    ASSERT_EQ(v.has_value(), c.ok) << c.json << (v ? "" : " -> " + v.error());
    if (c.ok) {
      EXPECT_TRUE(v->same_as(c.expected)) << c.json;
    } else {
      // Whatever made the input unreadable, the message has this same start and end, so a caller
      // always sees the accepted forms.
      EXPECT_TRUE(v.error().starts_with("value_json is not a data value: ")) << v.error();
      EXPECT_TRUE(v.error().ends_with(
          "; expected {\"kind\":\"text\",\"value\":\"...\"} with kind one of null, bool, int, float, text, bytes, or "
          "{\"kind\":\"attachment\",\"hash\":\"...\",\"size\":N}"))
          << v.error();
    }
  }
  EXPECT_NE(DataValue::from_value_json("{\"kind\":\"Text\",\"value\":\"a\"}").error().find("attachment"),
            std::string::npos);
}

TEST(DataValueJson, AttachmentChecks) {
  const std::string good(64, 'a');
  struct Case {
    std::string hash;
    std::uint64_t size;
    std::optional<std::string> name;
    std::optional<std::string> mime;
    const char* message;  // nullptr: passes
  };
  // The limits are inclusive: a 256-byte name and a 255-byte mime pass, one byte more fails, and
  // empty strings pass as well. The row with 63 characters and size 0 breaks two rules and expects
  // the hash message, which fixes the order of the checks.
  const Case cases[] = {
      {good, 1, std::nullopt, std::nullopt, nullptr},
      {good, MAX_ATTACHMENT_SIZE, std::string(256, 'n'), std::string(255, 'm'), nullptr},
      {good, 1, "", "", nullptr},
      {std::string(63, 'a'), 0, std::nullopt, std::nullopt, "hash must be exactly 64 characters"},
      {std::string(64, 'A'), 1, std::nullopt, std::nullopt, "hash must be lowercase hex"},
      {good, 0, std::nullopt, std::nullopt, "size must not be zero"},
      {good, MAX_ATTACHMENT_SIZE + 1, std::nullopt, std::nullopt, "size is larger than MAX_ATTACHMENT_SIZE"},
      {good, 1, std::string(257, 'n'), std::nullopt, "name is longer than MAX_ATTACHMENT_NAME_LEN"},
      {good, 1, std::nullopt, std::string(256, 'm'), "mime is longer than MAX_ATTACHMENT_MIME_LEN"},
  };
  for (const auto& c : cases) {
    auto r = validate_attachment(c.hash, c.size, c.name, c.mime);
    if (!c.message) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), std::string("invalid attachment: ") + c.message);
    }
  }
}

}  // namespace
}  // namespace kestrane::data_store
