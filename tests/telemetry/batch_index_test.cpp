/*
 * Pins the stored text forms of a queue: the decimal key id of a batch, and the JSON index with
 * the next number, the order and the app id. Reading is tested through tables in which an empty
 * optional stands for refused input, so a new edge case is one more row.
 */
#include "telemetry/batch_index.h"

#include <gtest/gtest.h>

namespace kestrane::telemetry {
namespace {

TEST(BatchKeyId, PaddedToTwelveDigitsAndReadBack) {
  EXPECT_EQ(batch_key_id(7), "000000000007");
  EXPECT_EQ(batch_key_id(0), "000000000000");
  // Twelve digits is a minimum width, not a limit: this thirteen-digit number is written whole.
  EXPECT_EQ(batch_key_id(1'234'567'890'123), "1234567890123");
  struct Case {
    std::string_view text;
    // One leading plus is accepted; the largest 64-bit value still reads, and one more gives
    // nothing instead of wrapping to 0.
    std::optional<std::uint64_t> seq;
  } cases[] = {{"000000000007", 7},           {"+12", 12}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", {}},  {"", {}},    {"+", {}},
               {"-1", {}},                    {"1a", {}},  {" 1", {}},
               {"++1", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_batch_key_id(c.text), c.seq) << c.text;
}

TEST(BatchIndexJson, WrittenCompactlyAndReadInEitherForm) {
  EXPECT_EQ(write_batch_index({3, {1, 2}, "app"}), R"({"next_seq":3,"order":[1,2],"app_id":"app"})");
  EXPECT_EQ(write_batch_index({0, {}, std::nullopt}), R"({"next_seq":0,"order":[]})");
  struct Case {
    std::string_view text;
    std::optional<BatchIndex> index;
  } cases[] = {
      {R"({"order":[4],"x":true,"next_seq":5})", BatchIndex{5, {4}, std::nullopt}},
      {R"( {"app_id":"a","next_seq":1,"order":[]} )", BatchIndex{1, {}, "a"}},
      {R"([9,[1,2],"a"])", BatchIndex{9, {1, 2}, "a"}},
      {R"([9,[1,2]])", BatchIndex{9, {1, 2}, std::nullopt}},
      {R"({"next_seq":1})", std::nullopt},
      {R"({"order":[]})", std::nullopt},
      {R"({"next_seq":-1,"order":[]})", std::nullopt},
      {R"({"next_seq":1,"order":[]} x)", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_batch_index(c.text);
    if (c.index) {
      // ASSERT, not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      EXPECT_EQ(*read, *c.index) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrane::telemetry
