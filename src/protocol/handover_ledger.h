#pragma once

// The events the host must be handed although the process may end at any
// moment: a message the receive loop acknowledged, and the outcome
// (message_delivered or message_failed) of a message the host was given an
// id for. Each is written to the protocol-state store before its event is
// raised and forgotten once the host has it: its event callback returned,
// or, without a callback, poll_event returned it. A restart raises what is
// left again, so such an event reaches the host at least once and may
// repeat when the process ended during its hand-over.
//
// A received message the host has leaves a mark (its id alone) until the
// seen set is next written, so that a resend of its frame, whose key is
// spent, is still known as seen and acknowledged again.
//
// Thread safety: the ledger has its own lock. The core calls it under the
// handle's inner lock; the host-event road calls `handed_over` without it.

#include <atomic>
#include <cstddef>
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
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::protocol {

struct HandoverKey {
  enum class Kind : std::uint8_t { Received, Outcome };
  Kind kind = Kind::Received;
  std::string message_id;
};

// The key of an event the ledger may hold (message_received,
// message_delivered, message_failed); none for any other.
std::optional<HandoverKey> handover_key_of(const ProtocolEvent& event);

// Records restored at most per family, newest or oldest alike.
inline constexpr std::size_t kHandoverRestoreCap = 4'096;

class HandoverLedger {
 public:
  struct Restored {
    // Raised again, received messages first.
    std::vector<ProtocolEvent> events;
    // Ids the seen set must know: every received record, marks included.
    std::vector<std::string> seen_ids;
    // Messages whose outcome is settled: their outbox entries go.
    std::vector<core::MessageId> settled;
  };

  // Nothing is held before a store is attached (MLS initialisation).
  void attach(std::shared_ptr<ProtocolStateStorageProvider> store, std::optional<RecordKey> record_key,
              base::Env* env);
  void detach();

  // Written before the event is raised. False without a store or when the
  // write failed (logged): the message is then not durable.
  bool hold_received(const core::Message& message, std::string_view transport, bool encrypted);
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
    std::set<std::string> outcomes;  // awaiting hand-over
  };
  mutable base::Mutex<LedgerState> state_;
  std::atomic<bool> attached_{false};  // written under state_'s lock
};

}  // namespace kestrane::protocol
