#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "protocol_api/message/mesh_resend.h"
#include "transport/frame_codec.h"

using namespace kestrane;

// A received frame that decodes must encode again into frames that decode:
// JSON to the same message, and a wire frame whenever one can be written.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  transport::InboundQueue queue;
  (void)transport::push_received_frame(queue, base::Bytes(data, data + size));
  auto m = transport::deserialize_message(std::span(data, size));
  // Read for the receive road, the same frame decodes alike, and a sealed
  // content kept as its bytes spells out to the text the plain read gives.
  auto received = transport::deserialize_received_message(std::span(data, size));
  if (received.has_value() != m.has_value()) __builtin_trap();
  if (!m) return 0;
  received->spell_out_content();
  if (!(*received == *m)) __builtin_trap();
  // What a relay remembers the frame by: its id, and the hand-off number it
  // carries when that reads as one; marking a copy again reads back the same.
  const std::string key = protocol::mesh_seen_key(*m);
  const std::string id = core::display_message_id(m->id);
  if (const auto resend = protocol::mesh_resend_of(*m)) {
    if (*resend == 0 || key != id + "#" + std::to_string(*resend)) __builtin_trap();
    if (protocol::mesh_resend_of(protocol::with_mesh_resend(*m, *resend)) != resend) __builtin_trap();
  } else if (key != id) {
    __builtin_trap();
  }
  if (m->media_metadata) {
    m->media_metadata->encryption_key.reset();
    m->media_metadata->iv.reset();
  }
  for (bool wire : {false, true}) {
    m->use_wire_frame = wire;
    auto frame = transport::encode_transport_frame(*m);
    if (!frame) continue;  // a wire frame may refuse what JSON carries
    auto back = transport::deserialize_message(*frame);
    if (!back) __builtin_trap();
    back->use_wire_frame = wire;
    if (!wire && !(*back == *m)) __builtin_trap();
  }
  return 0;
}
