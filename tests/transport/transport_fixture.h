/*
 * Builds the chat message from alice that the transport tests send, with fixed content and time so
 * that runs are repeatable.
 */
#pragma once

#include <string>

#include "core/message_fixture.h"
#include "core/message_id.h"

namespace kestrane::transport::testing {

// A message to `recipient` whose id ends in `n`.
inline core::Message message_to(const std::string& recipient, std::uint8_t n = 1) {
  // Two calls with the same `n` give equal ids, so a test that sends several messages passes a
  // different `n` for each.
  base::Uuid::Bytes16 b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, n};
  core::Message m = core::testing::blank_message(core::MessageId(b), core::testing::user("alice"),
                                                 core::testing::user(recipient), core::testing::app("chat"));
  m.ttl = 8;
  m.timestamp = 1'700'000'000'000;
  m.content = "hello";
  return m;
}

inline std::string id_text(const core::Message& m) { return core::display_message_id(m.id); }

}  // namespace kestrane::transport::testing
