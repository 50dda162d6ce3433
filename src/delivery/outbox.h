#pragma once

// Sent messages waiting for their acknowledgement and the recipients parked
// as unreachable.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/message.h"
#include "core/pending_message.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::delivery {

// A sent message waiting for its acknowledgement.
struct OutboxEntry {
  core::Message message;
  std::uint32_t attempt_count = 0;
  // The run clock's (base/run_clock.h): the wall clock's as the run began.
  std::int64_t first_sent_at_ms = 0;
  std::int64_t last_sent_at_ms = 0;
  std::optional<core::TransportType> last_transport;
  bool relay_pushed = false;
  // What a sealed message was sealed from, so that a resend after a re-key
  // seals it again under the current session; none for plain messages.
  std::optional<core::PendingMessage> origin{};
  // The sealer's number for the session the content was sealed under; 0
  // when unknown (restored from the store), which seals it again once.
  std::uint64_t sealed_under = 0;
  // A transport took the content as sealed now: the peer may have it and
  // dropped it (too far out of order), so a resend seals it again. A copy
  // no transport took is sent as it is, which moves no ratchet on.
  bool sealed_copy_sent = false;
  // Sealed under a session that is gone: not sent, not awaiting its
  // acknowledgement or a retry, until the recipient's session is confirmed
  // again and it is sealed anew.
  bool waits_for_session = false;
};

// Sealed, with the plaintext it can be sealed again from.
bool sealed_with_origin(const OutboxEntry& entry);
// Storage keeps such an entry's marker, not its ciphertext: a copy restored
// from it has nothing to send until it is sealed again.
bool restored_without_ciphertext(const core::Message& message);

inline constexpr std::size_t kOutboxCapacity = 500;
inline constexpr std::size_t kChunkOutboxCapacity = 100;

// An outbox entry the lifetime sweep found expired.
struct ExpiredOutboxEntry {
  core::MessageId id;
  std::uint32_t attempts = 0;
  bool relay_pushed = false;
};

class Outbox {
 public:
  using Entries = std::map<core::MessageId, OutboxEntry>;

  const Entries& outbox() const { return outbox_; }
  const Entries& chunk_outbox() const { return chunk_outbox_; }
  const std::unordered_map<std::string, std::uint32_t>& parked_recipients() const { return parked_recipients_; }

  // The eviction rule of admission: the entry that admitting `id` to its box
  // (the chunk box or the other) pushes out, when the box holds `capacity`
  // entries and not `id`; none otherwise. The one sent longest ago (the
  // lowest id among equals), but in the outbox a message of the library's
  // own (whose id no call handed the host: key packages, probes, Welcomes,
  // ...) goes before any of the host's, so that a flood of its own answers
  // never pushes out what the host waits to hear of. The caller retires it
  // before admitting.
  std::optional<core::MessageId> eviction_victim(const core::MessageId& id, bool chunk, std::size_t capacity) const;
  // Stores the entry under its message id, replacing one there.
  void admit(OutboxEntry&& entry);
  void admit_chunk(OutboxEntry&& entry);
  // The entry of the outbox, else of the chunk outbox.
  const OutboxEntry* find(const core::MessageId& id) const;
  OutboxEntry* find(const core::MessageId& id);
  bool contains(const core::MessageId& id) const { return outbox_.contains(id); }
  // Takes the entry out of whichever box holds it.
  std::optional<OutboxEntry> retire(const core::MessageId& id);
  // Changes the entry of whichever box holds it; false when none does. Send
  // times change only here (or by admitting anew), so the sweep's time index
  // stays true.
  template <class Change>
  bool update(const core::MessageId& id, Change&& change);

  // Entries past their lifetime, `lifetime_ms` since their first send,
  // whether or not an acknowledgement or a retry is still awaited: a message
  // retried without end would otherwise never end. Relay-pushed ones go
  // after the redelivery window too. In id order.
  std::vector<ExpiredOutboxEntry> sweep(std::int64_t now_ms, std::int64_t lifetime_ms) const;
  // Chunk entries not sent for `lifetime_ms` and not awaiting an acknowledgement.
  std::vector<core::MessageId> stale_chunks(std::int64_t now_ms, std::int64_t lifetime_ms,
                                      const std::function<bool(const core::MessageId&)>& awaiting_ack) const;

  void park(const std::string& recipient, std::uint32_t count) { parked_recipients_.insert_or_assign(recipient, count); }
  std::optional<std::uint32_t> parked_count(const std::string& recipient) const;
  // Unparks the recipient; returns its count when it was parked.
  std::optional<std::uint32_t> unpark(const std::string& recipient);
  std::unordered_map<std::string, std::uint32_t> take_parked();
  // Unparks every recipient no outbox entry waits for any more.
  void forget_idle_parked();

 private:
  // Entries by one of their send times, oldest first: a sweep reads only the
  // entries old enough to expire instead of every entry on every tick.
  using TimeIndex = std::set<std::pair<std::int64_t, core::MessageId>>;
  void index(const core::MessageId& id, const OutboxEntry& e, bool chunk);
  void unindex(const core::MessageId& id, const OutboxEntry& e, bool chunk);
  // Stores a new entry in the node last retired, when one is kept.
  void insert_new(Entries& box, const core::MessageId& id, OutboxEntry entry);
  // Takes the entry out and keeps its node.
  OutboxEntry take_out(Entries& box, Entries::iterator it);

  Entries outbox_;
  Entries chunk_outbox_;
  // The outbox's entries by last send, the host's apart from the library's
  // own, as eviction takes the library's own first.
  TimeIndex host_by_last_sent_;
  TimeIndex own_by_last_sent_;
  TimeIndex by_first_sent_;
  TimeIndex chunks_by_last_sent_;
  std::unordered_map<std::string, std::uint32_t> parked_recipients_;
  // The node of the entry retired last: an entry holds a whole message, over
  // a kilobyte, and a node allocated and freed per message is the
  // allocator's slow path. Only a cache: a copy of the outbox (the snapshot
  // a failed MLS initialisation restores) keeps none.
  struct SpareNode {
    Entries::node_type node;
    SpareNode() = default;
    SpareNode(const SpareNode&) {}
    SpareNode& operator=(const SpareNode&) { return *this; }
    SpareNode(SpareNode&&) = default;
    SpareNode& operator=(SpareNode&&) = default;
  };
  SpareNode spare_;
};

template <class Change>
bool Outbox::update(const core::MessageId& id, Change&& change) {
  bool chunk = false;
  auto it = outbox_.find(id);
  if (it == outbox_.end()) {
    it = chunk_outbox_.find(id);
    if (it == chunk_outbox_.end()) return false;
    chunk = true;
  }
  unindex(id, it->second, chunk);
  change(it->second);
  index(id, it->second, chunk);
  return true;
}

}  // namespace kestrane::delivery
