/*
 * Builds 2000 pseudo-random messages from a fixed seed and checks that each comes back unchanged
 * from JSON, then from the wire frame, and prints the same JSON at the end. The stages are
 * chained: the frame is encoded from the parsed message, not from the generated one. One random
 * engine feeds the whole generator, so adding or moving a single draw changes the messages that
 * follow.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "core/wire.h"
#include "message_fixture.h"

namespace kestrane::core {
namespace {

class RandomMessages {
 public:
  explicit RandomMessages(std::uint32_t seed) : rng_(seed) {}

  Message next() {
    base::Uuid::Bytes16 id;
    for (auto& b : id) b = byte();
    Message m = testing::blank_message(base::Uuid(id), ident(), ident(), testing::app(ident_text()));
    // Only 0 to 3 are drawn, because the decoder turns a priority byte such as 4 into Medium and
    // the message would not come back equal.
    m.priority = static_cast<MessagePriority>(pick(4));
    m.ttl = byte();
    m.hop_count = byte();
    m.timestamp = static_cast<std::int64_t>(u64());
    m.lamport_clock = u64() >> 1;  // the wire frame lowers values above 2^63 - 1
    m.content_type = static_cast<ContentType>(pick(kContentTypeCount));
    // About one content in three ends in base64, which the wire frame may carry as raw bytes when
    // the tail is long enough; a draw of 48 bytes gives 64 characters.
    m.content = pick(3) == 0 ? text() + base::base64_encode(bytes(pick(200))) : text();
    if (pick(2)) m.binary_content = bytes(pick(40));
    if (pick(2)) {
      m.media_metadata = testing::media(text(), text(), u64());
      if (pick(2)) m.media_metadata->width = static_cast<std::uint32_t>(u64());
      if (pick(2)) m.media_metadata->duration_ms = u64();
      if (pick(2)) m.media_metadata->thumbnail_base64 = text();
      if (pick(2)) m.media_metadata->sticker_kind = text();
    }
    // text() can return the same key twice, so the map may hold fewer than n entries.
    for (std::size_t i = 0, n = pick(4); i < n; ++i) m.metadata[text()] = text();
    m.requires_ack = pick(2);
    if (pick(2)) m.reply_to_msg = base::Uuid(id);
    if (pick(2))
      m.forwarded_from = ForwardInfo{ident(), base::Uuid(id), static_cast<std::int64_t>(u64()),
                                     static_cast<std::uint32_t>(u64())};
    if (pick(2)) {
      m.reply_context = ReplyContext{ident(), text(), std::nullopt, std::nullopt, std::nullopt};
      if (pick(2)) m.reply_context->timestamp = static_cast<std::int64_t>(u64());
      if (pick(2)) m.reply_context->reply_content_type = text();
    }
    return m;
  }

 private:
  // The distribution includes both ends, hence n - 1. n must be at least 1, since 0 would wrap to
  // the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }
  std::uint64_t u64() { return std::uniform_int_distribution<std::uint64_t>()(rng_); }
  base::Bytes bytes(std::size_t n) {
    base::Bytes b(n);
    for (auto& x : b) x = byte();
    return b;
  }
  // Texts mixing ASCII, controls, escapes and multi-byte characters.
  std::string text() {
    // Each piece is a whole character, so the joined text is valid UTF-8, which the wire decoder
    // insists on. The NUL needs an explicit length, as a view built from the bare literal would be
    // empty.
    static const std::string_view pieces[] = {"a",    "Z",    "9",        " ",            "\"",
                                              "\\",   "/",    "\n",       "\t",           std::string_view("\0", 1),
                                              "\x1f", "\x7f", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80",
                                              "=",    "+",    "{",        "]"};
    std::string s;
    for (std::size_t i = 0, n = pick(12); i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  }
  // The leading letter keeps the identifier from being empty, which the decoder refuses.
  std::string ident_text() {
    std::string s = "u";
    for (std::size_t i = 0, n = pick(10); i < n; ++i) s += static_cast<char>('a' + pick(26));
    if (pick(4) == 0) s += "\xC3\xA9";
    return s;
  }
  UserId ident() { return testing::user(ident_text()); }

  std::mt19937 rng_;
};

TEST(RoundTrip, RandomMessagesJsonWireJson) {
  RandomMessages gen(20240501);
  for (int i = 0; i < 2000; ++i) {
    Message m = gen.next();
    std::string json = m.to_json();
    auto from_json = Message::from_json(json);
    ASSERT_TRUE(from_json) << json << ": " << from_json.error().display();
    ASSERT_EQ(*from_json, m) << json;
    auto frame = encode_wire_v1(*from_json);
    ASSERT_TRUE(frame);
    auto from_wire = decode_wire_v1(*frame);
    ASSERT_TRUE(from_wire) << json << ": " << from_wire.error().display();
    ASSERT_EQ(*from_wire, m) << json;
    ASSERT_EQ(from_wire->to_json(), json);
  }
}

}  // namespace
}  // namespace kestrane::core
