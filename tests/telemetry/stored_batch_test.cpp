/*
 * Checks that read_stored_batch accepts complete batches, as an object or as a positional array,
 * and refuses texts that are cut short, mistyped or followed by other characters. Hand-written
 * texts come mainly from batch_text, while one test feeds in the output of write_batch, so that
 * writer and reader are held to the same format. The tests share only that helper and the two id
 * constants.
 */
#include "telemetry/stored_batch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "telemetry/batch_writer.h"

namespace kestrane::telemetry {
namespace {

constexpr const char* kId = "0b1c6a8e-3d4f-4a5b-9c6d-7e8f90a1b2c3";
constexpr const char* kSession = "1b1c6a8e-3d4f-4a5b-9c6d-7e8f90a1b2c3";

// Both arguments go in as raw JSON: events must be a whole value, and a non-empty extra must end
// in its own comma, since it lands between two fields.
std::string batch_text(std::string_view events, std::string_view extra = "") {
  return fmt::format(
      R"({{"batch_id":"{}","session_id":"{}",{}"wire_version":1,"app_version":"1.2","os":"ios","os_major":17,"sdk_version":"0.28.0","events":{}}})",
      kId, kSession, extra, events);
}

TEST(StoredBatch, CompleteBatchesAreReadInEitherForm) {
  auto two = batch_text(R"([{"type":"a","ts_ms":1,"data":{}},{"type":"b","ts_ms":2,"data":{"x":1}}])");
  auto read = read_stored_batch(two);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->batch_id.to_string(), kId);
  EXPECT_EQ(read->event_count, 2u);

  EXPECT_TRUE(read_stored_batch(batch_text("[]", R"("device_id":"d","other":[1],)")));
  EXPECT_TRUE(read_stored_batch(batch_text("[]") + " \n"));
  auto array = fmt::format(R"(["{}","{}",null,1,"1.2","linux",3,"0.28.0",[["t",1,null]]])", kId, kSession);
  auto from_array = read_stored_batch(array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->event_count, 1u);
}

TEST(StoredBatch, WhatTheBatchWriterCutsReadsBack) {
  base::FakeEnv env;
  BatchSettings settings;
  settings.device_id = "device";
  const RawEvent events[] = {{"a", 1, "{}"}, {"b", 2, R"({"n":1.5})"}, {"c", 3, "{}"}};
  std::vector<QueuedBatch> out;
  write_batch(settings, events, base::Uuid::new_v4(env), 5, env, out);
  ASSERT_EQ(out.size(), 1u);
  auto read = read_stored_batch(out[0].body);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->batch_id, out[0].batch_id);
  EXPECT_EQ(read->event_count, 3u);
}

TEST(StoredBatch, IncompleteOrMistypedBatchesAreRefused) {
  const std::string good = batch_text("[]");
  // Each lambda breaks one thing in a copy of good. The replace lengths count the quotes, so "ios"
  // is 5, and 36 is the length of a UUID text. Replacing kId hits batch_id alone, because the
  // session id starts with a different digit.
  const std::string cases[] = {
      "",
      "not json",
      good + "x",
      good.substr(0, good.size() - 1),
      batch_text(R"([{"type":"a","ts_ms":1}])"),
      batch_text("{}"),
      [&] { auto s = good; s.replace(s.find("\"ios\""), 5, "\"beos\""); return s; }(),
      [&] { auto s = good; s.replace(s.find(kId), 36, "not-a-uuid"); return s; }(),
      [&] { auto s = good; s.replace(s.find("17"), 2, "70000"); return s; }(),
      [&] { auto s = good; s.replace(s.find("\"1.2\""), 5, "12"); return s; }(),
      R"({"batch_id":"0b1c6a8e-3d4f-4a5b-9c6d-7e8f90a1b2c3","events":[]})",
  };
  for (const auto& text : cases) EXPECT_FALSE(read_stored_batch(text)) << text;
}

}  // namespace
}  // namespace kestrane::telemetry
