#pragma once

// The one owner of sending's state and of the rules over it: the outbox
// (admission with its eviction, each send recorded, retirement and
// settlement), the acknowledgements awaited, the retry queue, the
// acknowledgements held for a route, the hand-off cool-downs and the queue of
// messages waiting for their sessions.
//
// One per handle, built by the core and bound to it once; every call runs
// under the handle's inner lock. What the road's rules reach beyond its own
// tables (the event sink, the stores, what above links to a message) comes
// through `Surroundings`, bound once before the first send.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "core/message.h"
#include "delivery/handoff_cooldowns.h"
#include "delivery/held_acks.h"
#include "delivery/outbox.h"
#include "delivery/pending_session_queue.h"
#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::delivery {

inline constexpr const char* kSendTarget = "kestrane::protocol::send";
inline constexpr const char* kOutboxCapacityExceeded = "Outbox capacity exceeded";

class SendRoad {
 public:
  struct Surroundings {
    // Delivered to the host after the handle's lock is let go.
    std::function<void(protocol::ProtocolEvent)> emit;
    // The protocol-state store and record key once MLS initialisation has them.
    std::function<persistence::PersistContext()> persist_context;
    // A message was given up for `reason` (evicted, spent, expired): what
    // links to it above the road (its media transfer) lets it go.
    std::function<void(const core::MessageId&, std::string_view reason)> aborted;
    // An evicted message's failure was reported; a connection request sent
    // under it becomes undeliverable.
    std::function<void(const core::MessageId&)> evicted;
    // Gives a copy of the message to mesh neighbours to carry; how many took it.
    std::function<std::uint32_t(const core::Message&)> hand_to_neighbors;
  };

  SendRoad(base::Env& env, protocol::TransportRegistry& transports, std::unique_ptr<protocol::AckTracker> acks,
           std::unique_ptr<protocol::RetrySchedule> retries, std::uint64_t pending_session_lifetime_ms);
  SendRoad(const SendRoad&) = delete;
  SendRoad& operator=(const SendRoad&) = delete;

  void bind(Surroundings surroundings);
  // When set, a recipient parked before gets no local retry when parked again.
  void set_resend_throttled(bool throttled) { resend_throttled_ = throttled; }
  bool resend_throttled() const { return resend_throttled_; }

  Outbox& outbox() { return outbox_; }
  const Outbox& outbox() const { return outbox_; }
  protocol::AckTracker& acks() { return *acks_; }
  const protocol::AckTracker& acks() const { return *acks_; }
  protocol::RetrySchedule& retries() { return *retries_; }
  const protocol::RetrySchedule& retries() const { return *retries_; }
  HeldAcks& held_acks() { return held_acks_; }
  HandoffCooldowns& handoffs() { return handoffs_; }
  const HandoffCooldowns& handoffs() const { return handoffs_; }
  PendingSessionQueue& pending_sessions() { return pending_sessions_; }
  const PendingSessionQueue& pending_sessions() const { return pending_sessions_; }

  // The plaintext form of a sealed message about to be sent, replacing one
  // held under the id; admitting or recording the send moves it into the
  // outbox entry as its origin.
  void put_pending_message(const core::MessageId& id, core::PendingMessage origin);
  // Drops what `put_pending_message` left when no outbox entry took it over
  // (the send failed, or needs no acknowledgement).
  void drop_pending_message(const core::MessageId& id) { pending_messages_.erase(id); }
  const std::map<core::MessageId, core::PendingMessage>& pending_messages() const { return pending_messages_; }

  // Admits a message that awaits its acknowledgement to its outbox: when the
  // box is full the entry sent longest ago is given up first (failed with
  // "Outbox capacity exceeded", unless a chunk). Nothing for a message that
  // needs no acknowledgement or is there already.
  void enforce_outbox_capacity(const core::Message& message);
  // Each send of a message awaiting its acknowledgement: its entry takes the
  // transport, the attempt count and the send time (the first send's time
  // too, while none was recorded). Only the creation is written to the store.
  void record_outbox_entry(const core::Message& message, std::optional<core::TransportType> transport,
                           std::uint32_t attempt_count);
  // True when the acknowledgement is awaited from now; false when none is
  // wanted or it already was. A full table gives up its oldest (AckEvicted).
  std::expected<bool, protocol::ProtocolError> register_pending_ack(const core::Message& message);
  // Forgets the message in the outbox (its record deleted), the retry queue,
  // the pending acknowledgements and the hand-off cool-downs, and charges a
  // link failure to the transport that last carried it.
  std::optional<OutboxEntry> retire_message(const core::MessageId& id);
  // Retires the message and tells what links to it above the road.
  std::optional<OutboxEntry> abort_media_transfer_for_message(const core::MessageId& id, std::string_view reason);
  // A delivered message: forgets its hand-off cool-downs, takes it out of the
  // outbox and deletes its record.
  std::optional<OutboxEntry> settle_message(const core::MessageId& id);

  // A direct message whose recipient no link reaches now: it stops waiting
  // for its acknowledgement and its retry, and the recipient's park count
  // grows by one. When the outbox holds it, it is handed to neighbours to
  // carry and tried again after 15 s, doubling with each park up to 600 s;
  // not tried again when the relay stored it (`stored`), nor when resends
  // are throttled and the recipient was parked before. The entry and its
  // record stay, so its lifetime sweep or its acknowledgement still ends it.
  void park_unreachable_dm(const core::MessageId& id, const std::string& recipient, std::uint32_t attempt_count,
                           bool stored);
  // The recipient is in reach again: when it was parked, its outbox
  // messages that `ordinary` admits stop waiting for their acknowledgement
  // and retry, so the flush that follows sends them. Its count stays.
  void unpark_messages_for_peer(const std::string& peer,
                                const std::function<bool(const core::MessageId&)>& ordinary);
  // The local retry delay of a recipient's `parks`-th park, in seconds.
  static std::uint64_t park_delay_secs(std::uint32_t parks);

 private:
  void emit(protocol::ProtocolEvent event);
  // The held plaintext form, for an ordinary message not yet in the outbox;
  // otherwise it is dropped.
  std::optional<core::PendingMessage> take_pending_origin(const core::Message& message, bool chunk);
  persistence::PersistContext persist_context() const;

  base::Env& env_;
  protocol::TransportRegistry& transports_;
  std::unique_ptr<protocol::AckTracker> acks_;
  std::unique_ptr<protocol::RetrySchedule> retries_;
  Outbox outbox_;
  std::map<core::MessageId, core::PendingMessage> pending_messages_;
  HeldAcks held_acks_;
  HandoffCooldowns handoffs_;
  PendingSessionQueue pending_sessions_;
  Surroundings surroundings_;
  bool resend_throttled_ = false;
};

}  // namespace kestrane::delivery
