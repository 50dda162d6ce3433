#pragma once

// The events the host must be handed although the process may end at any
// moment: a received message whose acknowledgement leaves (one-to-one, on
// the receive loop or drained once its session came, or a group message), a
// received file whose last chunk's acknowledgement leaves (file_received,
// its bytes kept beside it in pieces), and the outcome of a message
// (message_delivered or message_failed) or a file transfer (media_sent or
// media_send_failed) the host was given an id for. Each is written to the
// protocol-state store before its event is raised and forgotten once the
// host has it: its event callback returned, or, without a callback,
// poll_event returned it. A restart raises what is left again, so such an
// event reaches the host at least once and may repeat when the process
// ended during its hand-over. Within a run, one the host's poll queue has
// no room for waits here and is read back (`held_event`) when its turn comes.
//
// Every road that acknowledges what it raises asks `kept_for_acknowledgement`
// first, so the rule has this one home: the acknowledgement leaves only once
// the record is written (or at once while no store is attached, when
// nothing is ever durable).
//
// A received message the host has leaves a mark (the id of the frame that
// carried it) until the seen set is next written, so that a resend of that
// frame, whose key is spent, is still known as seen and acknowledged again.
// A received file the host has leaves a mark (its sender, file id and
// checksum) for ten minutes, at most 256 of them, so that a copy of its
// chunks (a sender that did not hear the acknowledgement of the last one
// seals each retry afresh) is known and acknowledged again.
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

#include "base/bytes.h"
#include "base/env.h"
#include "base/sync.h"
#include "core/message.h"
#include "persistence/read_gate.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::protocol {

struct HandoverKey {
  enum class Kind : std::uint8_t { Received, GroupReceived, Outcome, FileReceived, MediaOutcome };
  Kind kind = Kind::Received;
  // The message id; for a file its record's key, for a transfer outcome the file id.
  std::string message_id;
  // Which outcome of the file id ("sent", or "failed:" and the reason): a
  // file id sent again may end again while the first end waits for the host.
  std::string outcome{};
};

// The key of an event the ledger may hold (message_received,
// group_message_received, message_delivered, message_failed, file_received,
// media_sent, media_send_failed); none for any other.
std::optional<HandoverKey> handover_key_of(const ProtocolEvent& event);

// Records restored at most per family, newest or oldest alike.
inline constexpr std::size_t kHandoverRestoreCap = 4'096;
// The received files one restore raises again hold at most this many bytes
// together (one always); the rest wait on disk for a later start.
inline constexpr std::size_t kHandoverFileRestoreBytes = 134'217'728;
// How long, and how many, marks of received files the host has are kept.
inline constexpr std::int64_t kFileMarkLifetimeMs = 600'000;
inline constexpr std::size_t kFileMarkCap = 256;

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
    // File transfers whose outcome is settled (its media_sent or media_send_failed).
    std::vector<event::MediaSendFailed> ended_transfers;  // reason empty: media_sent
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
  // A received file, written (its bytes, `event.file_data`, in pieces beside
  // a record of the rest) before it is raised and before its last chunk is
  // acknowledged. False without a store or when a write failed
  // (logged): the acknowledgement is then withheld and the file not raised.
  // Also false, and logged, while another file from the sender under the
  // same file id (other bytes) waits for its host.
  bool hold_file(const event::FileReceived& event, std::string_view checksum);
  // The checksum of the file from `sender` under `file_id` held or marked
  // (a chunk of it is a copy), if any.
  std::optional<std::string> kept_file(std::string_view sender, std::string_view file_id);
  // Outcome events only (of messages and file transfers; others are
  // ignored); a failed write is logged.
  void hold_outcome(const ProtocolEvent& event);
  // The host has the event: an outcome is deleted, a received message or
  // file becomes a mark. Keys the ledger does not hold are ignored.
  void handed_over(const HandoverKey& key);
  // The seen set was written: the marks are no longer needed.
  void seen_set_written();
  // Whether the ledger keeps that event for its host now.
  bool holds(const HandoverKey& key) const;
  // The event it keeps under `key`, read back from its record as a restart
  // would raise it (a received file with its bytes): for an event that
  // waited for room before it reached its host. Nothing when it is not kept
  // or cannot be read (logged; a restart raises it again).
  std::optional<ProtocolEvent> held_event(const HandoverKey& key);
  // Reads the families back; unreadable records are dropped within `budget`.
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
    // Received files by their record's key, held or (handed over) marked.
    struct KeptFile {
      std::string sender;
      std::string file_id;
      std::string checksum;
      std::int64_t kept_at_ms = 0;
      std::uint32_t pieces = 0;
      bool handed = false;
    };
    std::map<std::string, KeptFile, std::less<>> files;
    std::map<std::string, std::string, std::less<>> media_outcomes;  // file id -> its outcome, awaiting hand-over
  };
  static bool holds_in(const LedgerState& s, const HandoverKey& key);
  // Drops the marks of files past their lifetime or the cap, oldest first.
  static void prune_file_marks(LedgerState& s);
  void hold_media_outcome(LedgerState& s, const ProtocolEvent& event);
  // Reads the received files back: `events`, and what `files` keeps.
  static void restore_files(LedgerState& s, persistence::DeleteBudget* budget, Restored& out);
  mutable base::Mutex<LedgerState> state_;
  std::atomic<bool> attached_{false};  // written under state_'s lock
};

}  // namespace kestrane::protocol
