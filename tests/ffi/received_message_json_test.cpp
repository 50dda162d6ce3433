// The JSON that receive_message hands the host: its own member set and value
// forms, members in byte-wise name order at every level.
#include "ffi/received_message_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/message_fixture.h"

namespace kestrane::ffi {
namespace {

// The common starting point of the cases. Content type and priority are not set here, so the
// "text" and "Medium" in the expected JSON come from blank_message.
core::Message received_sample() {
  core::Message m = core::testing::blank_message(core::testing::uuid("00112233-4455-6677-8899-aabbccddeeff"),
                                                 core::testing::user("alice"), core::testing::user("bob"),
                                                 core::testing::app("chat"));
  m.content = "hi";
  m.ttl = 7;
  m.hop_count = 1;
  m.timestamp = 1'700'000'000'000;
  m.lamport_clock = 5;
  return m;
}

// The expected JSON is cut where optional members sort in: forwarded_from falls between this piece
// and kSampleIds, and media_metadata between kSampleIds and the tail.
constexpr const char* kSampleHead = R"({"app_id":"chat","content":"hi","content_type":"text",)";
constexpr const char* kSampleIds = R"("hop_count":1,"id":"00112233-4455-6677-8899-aabbccddeeff","lamport_clock":5,)";

struct ReceivedJsonCase {
  const char* name;
  // Edits a fresh sample in place; json is then the whole expected output, not a fragment to look
  // for.
  std::function<void(core::Message&)> change;
  std::string json;
};

TEST(ReceivedMessageJson, MembersAndValueForms) {
  // Runs from priority to the closing brace, so cases that change any of these members spell out
  // their own ending.
  const std::string tail = R"("priority":"Medium","recipient":"bob","sender":"alice","timestamp":1700000000000,"ttl":7})";
  const ReceivedJsonCase cases[] = {
      {"plain: eleven members, the binary and reply fields left out",
       [](core::Message& m) {
         // All three are set, yet the expected JSON is that of the untouched sample, which shows
         // they are dropped and not merely empty.
         m.binary_content = base::Bytes{1, 2};
         m.metadata["k"] = "v";
         m.reply_to_msg = core::testing::uuid("00112233-4455-6677-8899-aabbccddee00");
       },
       std::string(kSampleHead) + kSampleIds + tail},
      {"capitalised priority", [](core::Message& m) { m.priority = core::MessagePriority::Critical; },
       std::string(kSampleHead) + kSampleIds +
           R"("priority":"Critical","recipient":"bob","sender":"alice","timestamp":1700000000000,"ttl":7})"},
      {"negative time, lamport clock past the signed range",
       [](core::Message& m) {
         // Time is signed and the clock is not: -5 keeps its sign, while the largest 64-bit value
         // must appear as 18446744073709551615, neither wrapped to -1 nor rounded as a
         // floating-point number.
         m.timestamp = -5;
         m.lamport_clock = std::numeric_limits<std::uint64_t>::max();
       },
       std::string(kSampleHead) +
           R"("hop_count":1,"id":"00112233-4455-6677-8899-aabbccddeeff","lamport_clock":18446744073709551615,)" +
           R"("priority":"Medium","recipient":"bob","sender":"alice","timestamp":-5,"ttl":7})"},
      {"media with only its required fields",
       [](core::Message& m) {
         m.content_type = core::ContentType::Image;
         // The optional needs a value before the lines below may write through it. Fields left
         // unset must be absent from the JSON, not written as null.
         m.media_metadata = core::MediaMetadata{};
         m.media_metadata->mime_type = "image/png";
         m.media_metadata->file_name = "a.png";
         m.media_metadata->file_size = 9;
       },
       R"({"app_id":"chat","content":"hi","content_type":"image",)" + std::string(kSampleIds) +
           R"("media_metadata":{"file_name":"a.png","file_size":9,"mime_type":"image/png"},)" + tail},
      {"media with every field, keys included, in name order",
       [](core::Message& m) {
         // Filled in an order unlike the output's, so the names must really be sorted: mime_type
         // is set first but comes after media_id, and width ends up last.
         core::MediaMetadata md;
         md.mime_type = "video/mp4";
         md.file_name = "v.mp4";
         md.file_size = 100;
         md.duration_ms = 3000;
         md.width = 640;
         md.height = 480;
         md.thumbnail_base64 = "dGg=";
         md.media_id = "m1";
         md.download_url = "https://d";
         md.thumbnail_url = "https://t";
         // The key and iv are handed to the host as plain members, like any other field.
         md.encryption_key = "k";
         md.iv = "i";
         md.ciphertext_hash = "h";
         md.sticker_provider = "sp";
         md.sticker_remote_id = "sr";
         md.sticker_kind = "sk";
         m.media_metadata = md;
       },
       std::string(kSampleHead) + kSampleIds +
           R"("media_metadata":{"ciphertext_hash":"h","download_url":"https://d","duration_ms":3000,)"
           R"("encryption_key":"k","file_name":"v.mp4","file_size":100,"height":480,"iv":"i","media_id":"m1",)"
           R"("mime_type":"video/mp4","sticker_kind":"sk","sticker_provider":"sp","sticker_remote_id":"sr",)"
           R"("thumbnail_base64":"dGg=","thumbnail_url":"https://t","width":640},)" +
           tail},
      {"forwarded",
       [](core::Message& m) {
         // The values are positional: sender, original message id, timestamp -1, count 2. In the
         // JSON the count comes first, because forward_count sorts before the original_ names.
         m.forwarded_from = core::ForwardInfo{core::testing::user("carol"),
                                              core::testing::uuid("00112233-4455-6677-8899-aabbccddee01"), -1, 2};
       },
       std::string(kSampleHead) +
           R"("forwarded_from":{"forward_count":2,"original_message_id":"00112233-4455-6677-8899-aabbccddee01",)"
           R"("original_sender":"carol","original_timestamp":-1},)" +
           kSampleIds + tail},
  };
  for (const ReceivedJsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over to the next.
    core::Message m = received_sample();
    c.change(m);
    // An exact comparison also catches stray spaces, extra members and a wrong order.
    EXPECT_EQ(received_message_json(m), c.json);
  }
}

}  // namespace
}  // namespace kestrane::ffi
