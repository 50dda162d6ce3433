/*
 * Keeps the state of sent messages until they are settled or given up: the outbox entry, the
 * acknowledgement wait, the queued retry and the plaintext kept for sealing again, all tied
 * together by message id. A refused send enters the outbox through enforce_outbox_capacity with no
 * attempts counted, an accepted one through record_outbox_entry. File chunks live in an outbox of
 * their own, are not persisted here and fail as part of their transfer. Endings pass through
 * retire_message or settle_message, which differ in what they clear. Module ports are looked up at
 * each use and may be absent.
 */
#include "delivery/send_road.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "base/log.h"
#include "delivery/host_outcomes.h"
#include "delivery/outbox_persistence.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/send_event_builders.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol_api/ports/connection_request_owner.h"
#include "protocol_api/sealer.h"

namespace kestrane::delivery {
namespace {

constexpr std::uint64_t kParkFirstDelaySecs = 15;
constexpr std::uint64_t kParkMaxDelaySecs = 600;
// Limits the shift, not the wait: six doublings of 15 s give 960 s, already past the cap.
constexpr std::uint32_t kParkMaxDoublings = 6;

bool is_chunk(const core::Message& m) { return m.content_type == core::ContentType::FileChunk; }

}  // namespace

// The run clock reads its starting times here, and the sweep time starts at now, so the first
// hand-off sweep comes a full interval after construction.
SendRoad::SendRoad(base::Env& env, RoadLinks links, std::unique_ptr<protocol::AckTracker> acks,
                   std::unique_ptr<protocol::RetrySchedule> retries)
    : env_(env),
      run_clock_(env),
      links_(links),
      acks_(std::move(acks)),
      retries_(std::move(retries)),
      pending_sessions_(links.config.retry.pending_message_max_lifetime_ms),
      resend_throttled_(links.config.retry.pacing_enabled),
      handoff_sweep_at_ns_(env.monotonic_ns()) {}

// The pending sessions are bound from the member, since the argument has been moved from by then.
void SendRoad::bind(Surroundings surroundings) {
  surroundings_ = std::move(surroundings);
  pending_sessions_.bind(env_, surroundings_.persist_context, surroundings_.emit);
}

// Only the address is kept, so the registry must outlive the road.
void SendRoad::bind_modules(const protocol::ModuleRegistry& modules) { modules_ = &modules; }

protocol::Sealer* SendRoad::sealer() const { return modules_ ? modules_->sealer() : nullptr; }

// Before bind supplies a sink, events are dropped.
void SendRoad::emit(protocol::ProtocolEvent event) {
  if (surroundings_.emit) surroundings_.emit(std::move(event));
}

// Without a bound provider the context carries the environment alone.
persistence::PersistContext SendRoad::persist_context() const {
  if (surroundings_.persist_context) return surroundings_.persist_context();
  persistence::PersistContext ctx;
  ctx.env = &env_;
  return ctx;
}

void SendRoad::put_pending_message(const core::MessageId& id, core::PendingMessage origin) {
  pending_messages_.insert_or_assign(id, std::move(origin));
}

// Removes the kept plaintext in every case but returns it only for an ordinary message not yet in
// the outbox, where a new entry can own it.
std::optional<core::PendingMessage> SendRoad::take_pending_origin(const core::Message& message, bool chunk) {
  auto it = pending_messages_.find(message.id);
  if (it == pending_messages_.end()) return std::nullopt;
  std::optional<core::PendingMessage> origin = std::move(it->second);
  pending_messages_.erase(it);
  if (chunk || outbox_.contains(message.id)) return std::nullopt;
  return origin;
}

// Makes room and also admits the message, with zero attempts, if it is not held yet. Messages that
// need no acknowledgement are left out of the outbox altogether.
void SendRoad::enforce_outbox_capacity(const core::Message& message) {
  if (!message.requires_ack) return;
  const bool chunk = is_chunk(message);
  if (const std::optional<core::MessageId> victim =
          outbox_.eviction_victim(message.id, chunk, chunk ? kChunkOutboxCapacity : kOutboxCapacity)) {
    const std::string victim_text = core::display_message_id(*victim);
    // Retiring returns the removed entry, which the event below needs for its attempt count and
    // for whether the host knows the id.
    const std::optional<OutboxEntry> removed = abort_media_transfer_for_message(*victim, "outbox eviction");
    // An evicted chunk is reported to its transfer's owner by the abort, so it raises no message
    // failure.
    if (!chunk) {
      if (!removed || host_was_handed_id(&*removed))
        emit(protocol::event::MessageFailed{victim_text, kOutboxCapacityExceeded,
                                            removed ? removed->attempt_count : 0});
      if (protocol::ConnectionRequestOwner* requests = modules_ ? modules_->connection_request_owner() : nullptr)
        requests->request_undeliverable(*victim, victim_text, "outbox_capacity_exceeded");
    }
  }

  // Taken before the presence check so that a message already held does not leave its plaintext
  // behind.
  std::optional<core::PendingMessage> origin = take_pending_origin(message, chunk);
  if (chunk ? outbox_.chunk_outbox().contains(message.id) : outbox_.contains(message.id)) return;
  const std::int64_t first = run_clock_.now_ms();
  const std::int64_t last = first;
  // A kept origin means the content was sealed just now, under the current session.
  const std::uint64_t sealed_under = origin ? sealing_session_of(message) : 0;
  OutboxEntry entry{message, 0, first, last, std::nullopt, false, std::move(origin), sealed_under};
  if (chunk) {
    outbox_.admit_chunk(std::move(entry));
    return;
  }
  // Persisting comes first because admitting moves the entry away.
  persist_outbox_entry(persist_context(), entry);
  outbox_.admit(std::move(entry));
}

// Refreshes the entry after a transport accepted the message, or creates it if the send was the
// first to succeed.
void SendRoad::record_outbox_entry(const core::Message& message, std::optional<core::TransportType> transport,
                                   std::uint32_t attempt_count) {
  if (!message.requires_ack) return;
  const std::int64_t now = run_clock_.now_ms();
  const bool chunk = is_chunk(message);
  std::optional<core::PendingMessage> origin = take_pending_origin(message, chunk);
  const bool present = chunk ? outbox_.chunk_outbox().contains(message.id) : outbox_.contains(message.id);
  if (present) {
    outbox_.update(message.id, [&](OutboxEntry& e) {
      e.message = message;
      e.sealed_copy_sent = true;
      // Tested before the count is raised. A message deferred at 1000 and accepted at 9000 with no
      // attempt counted between gets 9000 as its first send.
      if (e.attempt_count == 0) e.first_sent_at_ms = now;
      // The count never falls: an entry at 3 recorded again with 1 stays at 3.
      e.attempt_count = std::max(e.attempt_count, attempt_count);
      e.last_sent_at_ms = now;
      e.last_transport = transport;
    });
    return;
  }
  const std::uint64_t sealed_under = origin ? sealing_session_of(message) : 0;
  OutboxEntry entry{message, attempt_count, now, now, transport, false, std::move(origin), sealed_under, true};
  if (chunk) {
    outbox_.admit_chunk(std::move(entry));
    return;
  }
  // Only the creation is written; later sends refresh the entry in memory.
  persist_outbox_entry(persist_context(), entry);
  outbox_.admit(std::move(entry));
}

// True means a new wait began. False means none was needed or one is already running, which the
// retry step uses to mark the message as resent.
std::expected<bool, protocol::ProtocolError> SendRoad::register_pending_ack(const core::Message& message) {
  if (!message.requires_ack) return false;
  if (acks_->is_pending(message.id)) return false;
  auto tracked = acks_->track(message.id, std::nullopt);
  if (!tracked) return std::unexpected(protocol::ProtocolError(std::move(tracked.error())));
  // Tracking one message can push out another's wait; that is announced, and the other's outbox
  // entry is not touched here.
  if (const std::optional<protocol::AckEviction>& evicted = *tracked)
    emit(protocol::event::AckEvicted{core::display_message_id(evicted->message_id),
                                     std::string(core::message_priority_display_name(evicted->priority)), "capacity"});
  return true;
}

// Ends a message that was not delivered, clearing everything kept under its id.
std::optional<OutboxEntry> SendRoad::retire_message(const core::MessageId& id) {
  handoffs_.forget(id);
  retries_->remove(core::display_message_id(id));
  acks_->remove(id);
  pending_messages_.erase(id);
  std::optional<OutboxEntry> removed = clear_persisted_outbox_entry(outbox_, persist_context().state_store, id);
  // An entry that no transport accepted names none, so no link is blamed for it.
  if (removed && removed->last_transport) links_.transports.record_link_failure(*removed->last_transport);
  return removed;
}

// The owner is told of any id, chunk or not, and only after the message's own state is gone.
std::optional<OutboxEntry> SendRoad::abort_media_transfer_for_message(const core::MessageId& id,
                                                                     std::string_view reason) {
  std::optional<OutboxEntry> removed = retire_message(id);
  if (protocol::ChunkMessageOwner* owner = modules_ ? modules_->chunk_message_owner() : nullptr)
    owner->chunk_retired(id, reason);
  return removed;
}

// Unlike retire_message, blames no link and leaves the acknowledgement wait and queued retry,
// which the caller has to end.
std::optional<OutboxEntry> SendRoad::settle_message(const core::MessageId& id) {
  handoffs_.forget(id);
  pending_messages_.erase(id);
  return clear_persisted_outbox_entry(outbox_, persist_context().state_store, id);
}

// One park waits 15 s, two 30 s and six 480 s; from the seventh on the cap holds it at 600 s.
std::uint64_t SendRoad::park_delay_secs(std::uint32_t parks) {
  const std::uint32_t doublings = std::min(parks == 0 ? 0 : parks - 1, kParkMaxDoublings);
  return std::min(kParkFirstDelaySecs << doublings, kParkMaxDelaySecs);
}

void SendRoad::note_attempts(const core::MessageId& id, std::uint32_t attempts) {
  if (const OutboxEntry* e = outbox_.find(id); e && e->attempt_count < attempts)
    outbox_.update(id, [&](OutboxEntry& entry) { entry.attempt_count = attempts; });
}

std::uint32_t SendRoad::attempts_of(const core::MessageId& id, std::uint32_t otherwise) const {
  const OutboxEntry* e = outbox_.find(id);
  return e ? std::max(e->attempt_count, otherwise) : otherwise;
}

// Replaces the message's acknowledgement wait and backoff with one retry after a delay that grows
// with each park of the recipient. The higher of the given and recorded attempt counts is carried
// on, so parking does not start the retries afresh.
void SendRoad::park_unreachable_dm(const core::MessageId& id, const std::string& recipient,
                                   std::uint32_t attempt_count, bool stored) {
  const std::string id_text = core::display_message_id(id);
  attempt_count = attempts_of(id, attempt_count);
  acks_->remove(id);
  retries_->remove(id_text);
  const std::uint32_t before = outbox_.parked_count(recipient).value_or(0);
  const std::uint32_t parks = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  outbox_.park(recipient, parks);
  const std::uint64_t delay = park_delay_secs(parks);

  std::uint32_t handed = 0;
  if (const OutboxEntry* entry = outbox_.outbox().contains(id) ? outbox_.find(id) : nullptr) {
    core::Message copy = entry->message;
    handed = hand_to_neighbors(copy);
    // A stored message gets no timed retry, nor does one from the recipient's second park on while
    // resends are throttled; the outbox entry remains.
    if (!stored && !(parks >= 2 && resend_throttled_)) retries_->schedule(std::move(copy), attempt_count, delay * 1000);
  }
  KLOG_DEBUG(kSendTarget, "Parked unreachable DM", {"message_id", id_text}, {"recipient", recipient},
             {"retry_in_secs", std::to_string(delay)}, {"parks", std::to_string(parks)},
             {"handed_to_mesh", std::to_string(handed)}, {"stored", stored ? "true" : "false"});
}

// Stops the waits and retries of the peer's messages that the predicate accepts. Their outbox
// entries and the parked count stay as they are.
void SendRoad::unpark_messages_for_peer(const std::string& peer,
                                        const std::function<bool(const core::MessageId&)>& ordinary) {
  if (!outbox_.parked_count(peer)) return;
  std::vector<core::MessageId> ids;
  for (const auto& [id, entry] : outbox_.outbox())
    if (entry.message.recipient.as_str() == peer) ids.push_back(id);
  for (const core::MessageId& id : ids) {
    if (!ordinary(id)) continue;
    acks_->remove(id);
    retries_->remove(core::display_message_id(id));
  }
}

void SendRoad::retire_outbox_messages(const std::string& peer, std::string_view marker) {
  std::vector<MessageId> doomed;
  // Ids are gathered first because retiring erases from the map being walked.
  for (const auto& [id, entry] : outbox_.outbox())
    if (entry.message.recipient.as_str() == peer && entry.message.content.starts_with(marker)) doomed.push_back(id);
  for (const MessageId& id : doomed) (void)retire_message(id);
}

void SendRoad::give_up_outbox_messages(const std::function<bool(const core::Message&)>& which,
                                       std::string_view reason) {
  std::vector<MessageId> doomed;
  for (const auto& [id, entry] : outbox_.outbox())
    if (which(entry.message)) doomed.push_back(id);
  for (const MessageId& id : doomed) give_up_message(id, reason, reason, reason);
}

// Ends a held message and tells host, request owner and transfer owner, each with its own reason.
// An unknown id does nothing, so repeating the call raises no second event.
void SendRoad::give_up_message(const MessageId& id, std::string_view reason, std::string_view request_reason,
                               std::string_view transfer_reason) {
  const OutboxEntry* entry = outbox_.find(id);
  if (!entry) return;
  const std::string id_text = core::display_message_id(id);
  // Raised (and so kept for the host) before the outbox record goes.
  if (host_was_handed_id(entry))
    emit(protocol::event::MessageFailed{id_text, std::string(reason), entry->attempt_count});
  if (protocol::ConnectionRequestOwner* requests = modules_ ? modules_->connection_request_owner() : nullptr)
    requests->request_undeliverable(id, id_text, request_reason);
  // Last, because it removes the entry that the pointer above refers to.
  abort_media_transfer_for_message(id, transfer_reason);
}

// A connection request still awaiting its answer is not counted, though the outbox may hold it.
bool SendRoad::has_outbox_entry(const MessageId& id) const {
  const protocol::ConnectionRequestOwner* requests = modules_ ? modules_->connection_request_owner() : nullptr;
  return !(requests && requests->awaits_answer(id)) && outbox_.contains(id);
}

// Lists a recipient once if at least one of its messages has no acknowledgement pending, even when
// others do.
std::vector<std::string> SendRoad::outbox_recipients_not_in_flight() const {
  std::vector<std::string> list;
  std::set<std::string, std::less<>> seen;
  for (const auto& [id, entry] : outbox_.outbox()) {
    if (acks_->is_pending(id)) continue;
    std::string recipient = entry.message.recipient.as_str();
    if (seen.insert(recipient).second) list.push_back(std::move(recipient));
  }
  return list;
}

std::size_t SendRoad::chunk_outbox_room() const {
  const std::size_t held = outbox_.chunk_outbox().size();
  // Compared before subtracting, since the unsigned difference would wrap if more were held than
  // the capacity.
  return held >= kChunkOutboxCapacity ? 0 : kChunkOutboxCapacity - held;
}

// Looks through the session queue, then the plaintext kept during a send, then the outbox entry's
// origin. The view points into that storage, so it must be used before the entry changes or goes.
std::optional<std::string_view> SendRoad::queued_plaintext(const core::Message& message) const {
  const auto& lists = pending_sessions_.lists();
  if (auto queued = lists.find(message.recipient.as_str()); queued != lists.end())
    for (const core::PendingMessage& m : queued->second)
      if (m.message_id == message.id) return std::string_view(m.content);
  if (auto it = pending_messages_.find(message.id); it != pending_messages_.end())
    return std::string_view(it->second.content);
  if (const OutboxEntry* entry = outbox_.find(message.id); entry && entry->origin)
    return std::string_view(entry->origin->content);
  return std::nullopt;
}

}  // namespace kestrane::delivery
