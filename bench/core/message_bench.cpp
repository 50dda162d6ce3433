// Wire-frame and JSON encode/decode of three message shapes; each benchmark
// reports the bytes of its output as "wire_bytes" / "json_bytes".
#include <benchmark/benchmark.h>

#include "base/fake_env.h"
#include "core/message_builder.h"
#include "core/wire.h"

namespace kestrane::core {
namespace {

// Times encoding and decoding of the same Message values in two formats and attaches the encoded
// size as a counter. A maker function is passed as a template argument, so each pairing of maker
// and operation is its own instantiation. The maker runs before the timed loop, and the decoders
// also encode their input there, which leaves just the measured operation inside the loop. Every
// maker starts from the same sender, recipient, text and clock, so the shapes differ by the fields
// a maker adds.
Message base_message(base::Env& env) {
  return MessageBuilder(UserId::create("alice@example").value(), UserId::create("bob@example").value(),
                        AppId::create("com.example.chat").value())
      .content("Hey, are we still on for lunch tomorrow?")
      .lamport_clock(1234)
      .build(env);
}

Message short_text() {
  base::FakeEnv env;
  return base_message(env);
}

Message media_64k() {
  base::FakeEnv env;
  Message m = base_message(env);
  m.content_type = ContentType::Image;
  m.binary_content = base::Bytes(64 * 1024);
  // 31 is odd, so i * 31 modulo 256 passes through all 256 byte values before repeating; index 9
  // gives 279, stored as 23.
  for (std::size_t i = 0; i < m.binary_content->size(); ++i) (*m.binary_content)[i] = static_cast<std::uint8_t>(i * 31);
  MediaMetadata media;
  media.mime_type = "image/jpeg";
  media.file_name = "IMG_0001.jpg";
  // Taken from the buffer so that the declared size agrees with the payload, here 65536.
  media.file_size = m.binary_content->size();
  media.width = 1920;
  media.height = 1080;
  m.media_metadata = media;
  return m;
}

Message metadata_heavy() {
  base::FakeEnv env;
  Message m = base_message(env);
  // Adds 32 distinct keys, key_0 to key_31; the last value ends in 245489, which is 31 * 7919.
  for (int i = 0; i < 32; ++i) m.metadata["key_" + std::to_string(i)] = "value number " + std::to_string(i * 7919);
  // The forward and reply fields are filled from the message's own ids and timestamp, so this has
  // to follow base_message.
  m.forwarded_from = ForwardInfo{m.sender, m.id, m.timestamp, 3};
  m.reply_context = ReplyContext{m.recipient, "the quoted text of the earlier message", m.timestamp - 1000, "Photo",
                                 "image"};
  m.reply_to_msg = m.id;
  MediaMetadata media;
  media.mime_type = "video/mp4";
  media.file_name = "clip.mp4";
  // Only a declared size: this shape has no binary_content, so its bulk comes from the map and the
  // strings.
  media.file_size = 10'000'000;
  media.duration_ms = 15'000;
  media.thumbnail_base64 = std::string(2000, 'A');
  media.download_url = "https://media.example/objects/0123456789abcdef";
  media.ciphertext_hash = std::string(64, 'f');
  m.media_metadata = media;
  return m;
}

template <Message (*Make)()>
void BM_WireEncode(benchmark::State& state) {
  Message m = Make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The frame lives for one iteration, so releasing it is part of the measured time.
    auto frame = encode_wire_v1(m);
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}

template <Message (*Make)()>
void BM_WireDecode(benchmark::State& state) {
  // Encoded once up front; each iteration then decodes the same bytes.
  base::Bytes frame = encode_wire_v1(Make()).value();
  for (auto _ : state) {
    auto m = decode_wire_v1(frame);
    benchmark::DoNotOptimize(m);
  }
  state.counters["wire_bytes"] = static_cast<double>(frame.size());
}

template <Message (*Make)()>
void BM_JsonEncode(benchmark::State& state) {
  Message m = Make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = m.to_json();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

template <Message (*Make)()>
void BM_JsonDecode(benchmark::State& state) {
  std::string text = Make().to_json();
  for (auto _ : state) {
    auto m = Message::from_json(text);
    benchmark::DoNotOptimize(m);
  }
  state.counters["json_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_WireEncode<short_text>)->Name("wire_encode/short_text");
BENCHMARK(BM_WireDecode<short_text>)->Name("wire_decode/short_text");
BENCHMARK(BM_JsonEncode<short_text>)->Name("json_encode/short_text");
BENCHMARK(BM_JsonDecode<short_text>)->Name("json_decode/short_text");
BENCHMARK(BM_WireEncode<media_64k>)->Name("wire_encode/media_64k");
BENCHMARK(BM_WireDecode<media_64k>)->Name("wire_decode/media_64k");
BENCHMARK(BM_JsonEncode<media_64k>)->Name("json_encode/media_64k");
BENCHMARK(BM_JsonDecode<media_64k>)->Name("json_decode/media_64k");
BENCHMARK(BM_WireEncode<metadata_heavy>)->Name("wire_encode/metadata_heavy");
BENCHMARK(BM_WireDecode<metadata_heavy>)->Name("wire_decode/metadata_heavy");
BENCHMARK(BM_JsonEncode<metadata_heavy>)->Name("json_encode/metadata_heavy");
BENCHMARK(BM_JsonDecode<metadata_heavy>)->Name("json_decode/metadata_heavy");

}  // namespace
}  // namespace kestrane::core
