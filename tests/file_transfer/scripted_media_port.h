/*
 * Stands in for the sending side of the transfer code and keeps all its state in public members
 * that a test sets before a call and reads after it. A chunk passes through seal_for, then
 * build_chunk_message, then send_chunk_message, where it lands in the sent list; the plain path
 * skips the first step. Descriptor writes, clears and events also leave a line in one shared
 * trail, which is what lets a test compare their order across kinds.
 */
#pragma once

// A MediaSendPort for tests: seals by copying the plaintext into the
// ciphertext (with the session's epoch), records every message sent,
// descriptor and event, and lets a test script refusals, the chunk outbox's
// room and a hook run inside a send.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/uuid.h"
#include "core/message_builder.h"
#include "file_transfer/media_send_port.h"
#include "protocol_api/event/file_events.h"

namespace kestrane::file_transfer::testing {

class ScriptedMediaPort final : public MediaSendPort {
 public:
  struct Sent {
    core::Message message;
    core::TransportType transport;
  };

  explicit ScriptedMediaPort(base::Env& env) : env_(env) {}

  bool sealing = true;
  std::uint64_t epoch = 1;
  std::optional<protocol::ProtocolError> seal_error;
  // Refuses a send before the room is touched or the message recorded, so a refused chunk leaves
  // no trace here. It stays in force until the test resets it.
  std::optional<protocol::ProtocolError> send_error;
  // Goes down by one for each accepted send and does not come back by itself; the test raises it
  // to play a delivered message.
  std::size_t room = 100;
  std::function<void(const core::Message&)> on_send;

  std::vector<Sent> sent;
  std::vector<core::MediaTransferDescriptor> persisted;
  std::vector<std::string> cleared;
  std::vector<core::MessageId> retired;
  std::vector<protocol::ProtocolEvent> events;
  // Descriptors written and cleared and events raised, in order: "persist
  // <id>", "clear <id>", "event <kind>".
  std::vector<std::string> trail;

  bool sealing_available() const override { return sealing; }
  std::expected<mls::EncryptedMessage, protocol::ProtocolError> seal_for(const std::string& recipient,
                                                                         base::ByteView plaintext) override {
    if (seal_error) return std::unexpected(*seal_error);
    mls::EncryptedMessage m;
    m.group_id = "00ff";
    m.sender_id = "me";
    m.epoch = epoch;
    m.ciphertext.assign(plaintext.begin(), plaintext.end());
    (void)recipient;
    return m;
  }
  std::expected<core::Message, protocol::ProtocolError> build_chunk_message(MediaChunkMessage m) override {
    // The ids are parsed with value(), so a recipient that does not parse throws instead of
    // returning an error.
    core::MessageBuilder builder(core::UserId::parse("me").value(), core::UserId::parse(m.recipient).value(),
                                 core::AppId::parse(m.app_id.value_or("app")).value());
    builder.content_type(core::ContentType::FileChunk);
    if (m.media_metadata) builder.media_metadata(std::move(*m.media_metadata));
    for (auto& [k, v] : m.metadata) builder.metadata(k, v);
    core::Message out = builder.build(env_);
    // The payload is set on the finished message, after the builder has made it.
    out.binary_content = std::move(m.binary_content);
    return out;
  }
  std::expected<void, protocol::ProtocolError> send_chunk_message(core::Message m, core::TransportType t) override {
    if (send_error) return std::unexpected(*send_error);
    // Stops at zero because the count is unsigned and would wrap. A send at zero is still
    // accepted, so keeping within the room is left to the caller, which learns it from
    // chunk_outbox_room.
    if (room > 0) --room;
    sent.push_back({m, t});
    // Runs after the message is recorded, so the hook can look it up or abort its transfer. It
    // gets a reference into the sent list, which holds only until that list grows.
    if (on_send) on_send(sent.back().message);
    return {};
  }
  std::size_t chunk_outbox_room() const override { return room; }
  void retire_chunk_message(const core::MessageId& id) override { retired.push_back(id); }
  void persist_media_descriptor(const core::MediaTransferDescriptor& d) override {
    trail.push_back("persist " + d.file_id);
    persisted.push_back(d);
  }
  void clear_media_descriptor(const std::string& file_id) override {
    trail.push_back("clear " + file_id);
    cleared.push_back(file_id);
  }
  void deliver_event(protocol::ProtocolEvent e) override {
    // The kind is read before the event is moved away on the next line.
    trail.push_back("event " + std::string(e.json_type()));
    events.push_back(std::move(e));
  }

  std::vector<std::array<std::string, 4>> progress() const {
    std::vector<std::array<std::string, 4>> out;
    for (const auto& p : events_of<protocol::event::FileProgress>())
      out.push_back({p.file_id, std::to_string(p.chunks_sent), std::to_string(p.total_chunks),
                     std::to_string(p.percentage)});
    return out;
  }
  std::vector<std::array<std::string, 3>> failures() const {
    std::vector<std::array<std::string, 3>> out;
    for (const auto& f : events_of<protocol::event::MediaSendFailed>()) out.push_back({f.file_id, f.recipient, f.reason});
    return out;
  }
  std::vector<std::array<std::string, 3>> sent_events() const {
    std::vector<std::array<std::string, 3>> out;
    for (const auto& f : events_of<protocol::event::MediaSent>()) out.push_back({f.file_id, f.content_type, f.recipient});
    return out;
  }

  // Copies out the events of one type in the order they were raised; the row helpers above are
  // built on it.
  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (const E* x = e.get<E>()) out.push_back(*x);
    return out;
  }

 private:
  // Held by reference, so the environment has to outlive the port.
  base::Env& env_;
};

}  // namespace kestrane::file_transfer::testing
