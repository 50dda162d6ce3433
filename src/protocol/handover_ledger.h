#pragma once

// The events the host must be handed although the process may end at any
// moment: a received message whose acknowledgement leaves (one-to-one, on
// the receive loop or drained once its session came, or a group message),
// and the outcome (message_delivered or message_failed) of a message the
// host was given an id for. Each is written to the protocol-state store
// before its event is raised and forgotten once the host has it: its event
// callback returned, or, without a callback, poll_event returned it. A
// restart raises what is left again, so such an event reaches the host at
// least once and may repeat when the process ended during its hand-over.
//
// Every road that acknowledges what it raises asks `kept_for_acknowledgement`
// first, so the rule has this one home: the acknowledgement leaves only once
// the record is written (or at once while no store is attached, when
// nothing is ever durable).
//
// A received message the host has leaves a mark (the id of the frame that
// carried it) until the seen set is next written, so that a resend of that
// frame, whose key is spent, is still known as seen and acknowledged again.
//
// Thread safety: the ledger has its own lock. The core calls it under the
// handle's inner lock; the host-event road calls `handed_over` without it.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/sync.h"
#include "core/message.h"
#include "persistence/read_gate.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::protocol {

struct HandoverKey {
  enum class Kind : std::uint8_t { Received, GroupReceived, Outcome };
  Kind kind = Kind::Received;
  std::string message_id;
};

// The key of an event the ledger may hold (message_received,
// group_message_received, message_delivered, message_failed); none for any other.
std::optional<HandoverKey> handover_key_of(const ProtocolEvent& event);

// Records restored at most per family, newest or oldest alike.
inline constexpr std::size_t kHandoverRestoreCap = 4'096;

class HandoverLedger {
 public:
  struct Restored {
    // Raised again, received messages first.
    std::vector<ProtocolEvent> events;
    // Ids the seen set must know: the carrying frame of every received
    // record, marks included.
    std::vector<std::string> seen_ids;
    // Messages whose outcome is settled: their outbox entries go.
    std::vector<core::MessageId> settled;
  };

  // Nothing is held before a store is attached (MLS initialisation).
  void attach(std::shared_ptr<ProtocolStateStorageProvider> store, std::optional<RecordKey> record_key,
              base::Env* env);
  void detach();

  // Whether the acknowledgement of a received message may leave, asked
  // before it is raised: true once its record is written, or when it asks
  // for no acknowledgement or no store is attached. False when the write
  // failed (logged): the acknowledgement is then withheld, and the sender's
  // resend finds the message seen and is answered.
  bool kept_for_acknowledgement(const core::Message& message, std::string_view transport, bool encrypted);
  // A group message whose carrying frame (`carrying_id`) is to be
  // acknowledged; asked only when that acknowledgement is due.
  bool kept_for_acknowledgement(std::string_view carrying_id, const event::GroupMessageReceived& event);

  // A sealed frame the library took in without raising it (its own traffic):
  // once its key is spent a copy no longer opens, so its id is written as a
  // mark before its acknowledgement leaves and is known as seen after a
  // restart, until the seen set is next written. True when the mark is
  // written or already held, or no store is attached; false when the write
  // failed (logged): the acknowledgement is then withheld.
  bool kept_as_seen(std::string_view id);

  // Written before the event is raised. False without a store or when the
  // write failed (logged): the message is then not durable.
  bool hold_received(const core::Message& message, std::string_view transport, bool encrypted);
  bool hold_group_received(std::string_view carrying_id, const event::GroupMessageReceived& event);
  // Outcome events only (others are ignored); a failed write is logged.
  void hold_outcome(const ProtocolEvent& event);
  // The host has the event: an outcome is deleted, a received message
  // becomes a mark. Keys the ledger does not hold are ignored.
  void handed_over(const HandoverKey& key);
  // The seen set was written: the marks are no longer needed.
  void seen_set_written();
  // Reads the two families back; unreadable records are dropped within `budget`.
  Restored restore(persistence::DeleteBudget* budget);

  bool attached() const;
  // Whether a store is attached, read without the ledger's lock: an event
  // raised while none is can never be held, so its hand-over needs no key.
  bool may_hold() const { return attached_.load(std::memory_order_acquire); }
  std::size_t held_count() const;

 private:
  struct LedgerState {
    std::shared_ptr<ProtocolStateStorageProvider> store;
    std::optional<RecordKey> record_key;
    base::Env* env = nullptr;
    std::set<std::string> received;  // awaiting hand-over, with content
    std::set<std::string> marks;     // handed over, the seen set not yet written
    // The same for group messages, whose records are named by the frame
    // that carried them: the group's message id -> that frame's id.
    std::map<std::string, std::string, std::less<>> group_received;
    std::set<std::string> group_marks;  // carrying frames' ids
    std::set<std::string> outcomes;  // awaiting hand-over
  };
  mutable base::Mutex<LedgerState> state_;
  std::atomic<bool> attached_{false};  // written under state_'s lock
};

}  // namespace kestrane::protocol
