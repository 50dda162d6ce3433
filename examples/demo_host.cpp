// The demo host. At this stage it shows the message model end to end: it
// builds a message, prints its JSON and wire-frame forms, and reads both back.
#include <cstdio>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/hex.h"
#include "core/message_factory.h"
#include "core/wire.h"

namespace {

using kestrane::core::Message;

int fail(const std::string& what) {
  std::fprintf(stderr, "demo: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace kestrane;
  core::MessageFactory factory({"alice", "com.example.chat", 8}, base::system_env());

  auto built = factory.new_message("bob", "Hello from the Kestrane demo host", core::MessagePriority::High,
                                   std::nullopt, std::nullopt);
  if (!built) return fail(built.error().display());
  Message message = std::move(*built);
  message.metadata["topic"] = "demo";
  core::MediaMetadata photo;
  photo.mime_type = "image/jpeg";
  photo.file_name = "harbour.jpg";
  photo.file_size = 48213;
  photo.width = 1024;
  photo.height = 768;
  message.media_metadata = photo;

  std::string json = message.to_json();
  std::printf("message JSON (%zu bytes):\n%s\n\n", json.size(), json.c_str());

  auto frame = core::encode_wire_v1(message);
  if (!frame) return fail(frame.error().display());
  std::printf("wire frame (%zu bytes):\n%s\n\n", frame->size(), base::to_hex(*frame).c_str());

  auto from_json = Message::from_json(json);
  if (!from_json) return fail("JSON read back failed: " + from_json.error().display());
  auto from_wire = core::decode_wire_v1(*frame);
  if (!from_wire) return fail("wire frame read back failed: " + from_wire.error().display());

  bool json_same = *from_json == message;
  bool wire_same = *from_wire == message;
  std::printf("read back from JSON: %s\n", json_same ? "identical" : "DIFFERENT");
  std::printf("read back from wire: %s\n", wire_same ? "identical" : "DIFFERENT");
  std::printf("id %s, lamport clock %llu\n", core::display_message_id(message.id).c_str(),
              static_cast<unsigned long long>(message.lamport_clock));
  return json_same && wire_same ? 0 : 1;
}
