/*
 * Checks that a raw event is written as compact JSON in a fixed member order and read back from an
 * object or a three-element array, with malformed input refused.
 */
#include "telemetry/raw_event.h"

#include <gtest/gtest.h>

namespace kestrane::telemetry {
namespace {

TEST(RawEventJson, WrittenInOrderAndReadInEitherForm) {
  RawEvent event{"msg_sent", -5, R"({"a":[1,2.5,null,true,"x"]})"};
  EXPECT_EQ(write_raw_event(event), R"({"type":"msg_sent","ts_ms":-5,"data":{"a":[1,2.5,null,true,"x"]}})");
  // Object members may come in any order, unknown ones are skipped, and data is rewritten without
  // its spaces. A null data is a value, but a missing one fails, as does a repeated member.
  struct Case {
    std::string_view text;
    std::optional<RawEvent> event;
  } cases[] = {
      {R"({"data": {"b" : 1}, "ts_ms": 3, "other": [1], "type": "t"})", RawEvent{"t", 3, R"({"b":1})"}},
      {R"(["t", 4, [1, {"x": "y"}]])", RawEvent{"t", 4, R"([1,{"x":"y"}])"}},
      {R"({"type":"t","ts_ms":3,"data":null})", RawEvent{"t", 3, "null"}},
      {R"({"type":"t","ts_ms":3})", std::nullopt},
      {R"({"type":"t","type":"u","ts_ms":3,"data":1})", std::nullopt},
      {R"({"type":"t","ts_ms":1.5,"data":1})", std::nullopt},
      {R"({"type":1,"ts_ms":1,"data":1})", std::nullopt},
      {R"(["t",1])", std::nullopt},
  };
  for (const auto& c : cases) {
    base::json::Reader r(c.text);
    auto read = read_raw_event(r);
    if (c.event) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      EXPECT_EQ(*read, *c.event);
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrane::telemetry
