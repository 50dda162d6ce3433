/*
 * Builds the identifiers, media metadata and messages that the core tests share. The identifier
 * helpers unwrap the parse result without looking at it, so they suit only texts known to be
 * valid. example_message starts from blank_message and then sets the fields that tests compare
 * against.
 */
#pragma once

#include <string>

#include "core/message.h"

namespace kestrane::core::testing {

inline UserId user(const std::string& s) { return UserId::create(s).value(); }
inline AppId app(const std::string& s) { return AppId::create(s).value(); }
inline MessageId uuid(const char* s) { return base::Uuid::parse(s).value(); }

inline MediaMetadata media(std::string mime, std::string name, std::uint64_t size) {
  MediaMetadata m;
  m.mime_type = std::move(mime);
  m.file_name = std::move(name);
  m.file_size = size;
  return m;
}

// A message with the given parties and every other field at its default.
inline Message blank_message(MessageId id, UserId sender, UserId recipient, AppId app_id) {
  // The values are positional, so a field added to or moved within Message must be matched here at
  // the same place. The lone `true` is requires_ack.
  return Message{id, std::move(sender), std::move(recipient), std::move(app_id), MessagePriority::Medium, 0, 0, 0, 0,
                 ContentType::Text, {}, std::nullopt, std::nullopt, {}, true, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt, false, std::nullopt};
}

// The message of the wire frame's worked example.
inline Message example_message() {
  Message m = blank_message(uuid("00112233-4455-6677-8899-aabbccddeeff"), user("alice"), user("bob"), app("chat"));
  m.priority = MessagePriority::Medium;
  m.ttl = 8;
  m.hop_count = 0;
  m.timestamp = 1'700'000'000'000;
  m.lamport_clock = 5;
  m.content = "hi";
  m.metadata = {{"k", "v"}};
  return m;
}

}  // namespace kestrane::core::testing
