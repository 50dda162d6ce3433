#pragma once

// The one owner of sending: its tables (the outbox with its eviction, the
// acknowledgements awaited, the retry queue, the acknowledgements held for
// a route, the hand-off cool-downs, the queue of messages waiting for their
// sessions) and the rules over them: placing a frame on the transports
// (send_placing.cpp), the application message's content (prepared_content.cpp),
// flushing on a carrier edge or for a peer (carrier_flush.cpp), the queue
// waiting for sessions (pending_flush.cpp), delivery acknowledgements both
// ways (ack_routing.cpp, ack_intake.cpp), the retry and time-out steps of the
// tick and the lifetime sweep (send_retries.cpp, outbox_sweep.cpp) and the
// host's verdicts (send_verdicts.cpp).
//
// One per handle, built by the core over the lower owners it sends through
// and bound to it once; every call runs under the handle's inner lock. The
// modules' ports (the sealer, the mesh carrier, the owners of chunk messages
// and connection requests) are reached through the registry, handed the
// module context; what lies above the road (the event road, the run state,
// the stores, control signing) comes through `Surroundings`.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/run_clock.h"
#include "core/message.h"
#include "core/message_factory.h"
#include "delivery/ack_routing.h"
#include "delivery/handoff_cooldowns.h"
#include "delivery/held_acks.h"
#include "delivery/outbox.h"
#include "delivery/pending_session_queue.h"
#include "delivery/prepared_content.h"
#include "peers/peer_directory.h"
#include "persistence/persist_context.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/message/internal_delivery.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::protocol {
class ModuleRegistry;
class Sealer;
}  // namespace kestrane::protocol

namespace kestrane::delivery {

using core::MessageId;
using core::TransportType;
using protocol::ProtocolError;
using protocol::ProtocolEvent;

inline constexpr const char* kSendTarget = "kestrane::protocol::send";
inline constexpr const char* kOutboxCapacityExceeded = "Outbox capacity exceeded";
inline constexpr const char* kDuplicateMessage = "Duplicate message";
inline constexpr const char* kDorsSelectedBetter = "DORS selected better transport";

class SendRoad {
 public:
  struct Surroundings {
    // Delivered to the host after the handle's lock is let go; dropped when
    // the shared-state lock is poisoned.
    std::function<void(ProtocolEvent)> emit;
    // The same, but a poisoned lock is the error and nothing is delivered.
    std::function<std::expected<void, ProtocolError>(ProtocolEvent)> emit_checked;
    // The same, but a poisoned lock is taken over so the event is not lost;
    // its error is returned.
    std::function<std::optional<ProtocolError>(ProtocolEvent)> emit_taking_over;
    // Whether the protocol is running, or the shared-state lock's error.
    std::function<std::expected<bool, ProtocolError>()> running;
    // The protocol-state store and record key once MLS initialisation has them.
    std::function<persistence::PersistContext()> persist_context;
    // MLS initialisation has installed the manager.
    std::function<bool()> mls_ready;
    // Signs a protocol-internal control message (unsigned before MLS).
    std::function<std::expected<void, ProtocolError>(core::Message&)> sign;
    // Signs a delivery acknowledgement (unsigned before MLS), or with
    // `by_session` tags it under the session with its recipient; and reads
    // what a received one's signature or tag shows of its sender.
    std::function<std::expected<void, ProtocolError>(core::Message&, bool by_session)> sign_ack;
    std::function<AckSignature(const core::Message&)> ack_signature;
  };

  // What the road sends through: the transports and their sender, the
  // outbound seen set, the install's message factory, the peer facts, the
  // configuration (the core's, which tunables replace in place).
  struct RoadLinks {
    protocol::TransportRegistry& transports;
    protocol::TransportSender& sender;
    protocol::DuplicateFilter& seen;
    core::MessageFactory& messages;
    peers::PeerDirectory& peers;
    const protocol::ProtocolConfig& config;
  };

  SendRoad(base::Env& env, RoadLinks links, std::unique_ptr<protocol::AckTracker> acks,
           std::unique_ptr<protocol::RetrySchedule> retries);
  SendRoad(const SendRoad&) = delete;
  SendRoad& operator=(const SendRoad&) = delete;

  void bind(Surroundings surroundings);
  // The modules' ports; without a binding nothing is sealed, carried, or
  // told of its chunks and requests.
  void bind_modules(const protocol::ModuleRegistry& modules);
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
  void put_pending_message(const MessageId& id, core::PendingMessage origin);
  // Drops what `put_pending_message` left when no outbox entry took it over
  // (the send failed, or needs no acknowledgement).
  void drop_pending_message(const MessageId& id) { pending_messages_.erase(id); }
  const std::map<MessageId, core::PendingMessage>& pending_messages() const { return pending_messages_; }

  // --- The outbox's rules (send_road.cpp).
  // Admits a message that awaits its acknowledgement to its outbox: when the
  // box is full the entry sent longest ago is given up first (failed with
  // "Outbox capacity exceeded", unless a chunk). Nothing for a message that
  // needs no acknowledgement or is there already.
  void enforce_outbox_capacity(const core::Message& message);
  // Each send of a message awaiting its acknowledgement: its entry takes the
  // transport, the attempt count and the send time (the first send's time
  // too, while none was recorded). Only the creation is written to the store.
  void record_outbox_entry(const core::Message& message, std::optional<TransportType> transport,
                           std::uint32_t attempt_count);
  // True when the acknowledgement is awaited from now; false when none is
  // wanted or it already was. A full table gives up its oldest (AckEvicted).
  std::expected<bool, ProtocolError> register_pending_ack(const core::Message& message);
  // Forgets the message in the outbox (its record deleted), the retry queue,
  // the pending acknowledgements and the hand-off cool-downs, and charges a
  // link failure to the transport that last carried it.
  std::optional<OutboxEntry> retire_message(const MessageId& id);
  // Retires the message and has the owner of its chunk let it go.
  std::optional<OutboxEntry> abort_media_transfer_for_message(const MessageId& id, std::string_view reason);
  // A delivered message: forgets its hand-off cool-downs, takes it out of the
  // outbox and deletes its record.
  std::optional<OutboxEntry> settle_message(const MessageId& id);
  // Retires the peer's outbox messages whose content starts with the marker.
  void retire_outbox_messages(const std::string& peer, std::string_view marker);
  // The outbox messages `which` picks will not be delivered any more: each
  // fails now with `reason`, as one whose retries are spent does.
  void give_up_outbox_messages(const std::function<bool(const core::Message&)>& which, std::string_view reason);
  // False for connection requests awaiting their answer; else whether the outbox holds the message.
  bool has_outbox_entry(const MessageId& id) const;
  // Recipients of outbox messages no acknowledgement is awaited for, in outbox order, once each.
  std::vector<std::string> outbox_recipients_not_in_flight() const;
  // Chunk messages the chunk outbox takes before it would evict one.
  std::size_t chunk_outbox_room() const;
  // The plaintext a sealed message was sealed from while the road holds it:
  // waiting for its session, about to be sent, or kept by its outbox entry.
  std::optional<std::string_view> queued_plaintext(const core::Message& message) const;

  // A direct message whose recipient no link reaches now: it stops waiting
  // for its acknowledgement and its retry, and the recipient's park count
  // grows by one. When the outbox holds it, it is handed to neighbours to
  // carry and tried again after 15 s, doubling with each park up to 600 s;
  // not tried again when the relay stored it (`stored`), nor when resends
  // are throttled and the recipient was parked before. The entry and its
  // record stay, so its lifetime sweep or its acknowledgement still ends it.
  void park_unreachable_dm(const MessageId& id, const std::string& recipient, std::uint32_t attempt_count, bool stored);
  // The recipient is in reach again: when it was parked, its outbox
  // messages that `ordinary` admits stop waiting for their acknowledgement
  // and retry, so the flush that follows sends them. Its count stays.
  void unpark_messages_for_peer(const std::string& peer, const std::function<bool(const MessageId&)>& ordinary);
  // The local retry delay of a recipient's `parks`-th park, in seconds.
  static std::uint64_t park_delay_secs(std::uint32_t parks);
  // A message's count of tries never goes down: a try that failed counts
  // on its outbox entry too, and every new wait or retry carries the
  // larger of the entry's count and the caller's.
  void note_attempts(const MessageId& id, std::uint32_t attempts);
  std::uint32_t attempts_of(const MessageId& id, std::uint32_t otherwise) const;

  // --- Placing frames on the transports (send_placing.cpp).
  // A protocol-internal control message: built, signed, claimed against the
  // outbound seen set and handed to the transports. A reliable one awaits
  // its acknowledgement and, when refused, is deferred to the outbox and the
  // retry queue; a transient one is neither. "Protocol not started" unless
  // running; a transport failure is only logged. `sealed_from` names what
  // a sealed copy carries when only the library reads it (a replication
  // frame's marker): its outbox entry keeps it as its origin, so that no
  // outcome of it reaches the host, which was handed no id for it.
  std::expected<MessageId, ProtocolError> send_internal(const std::string& recipient, std::string content,
                                                        core::MessagePriority priority,
                                                        protocol::InternalDelivery delivery =
                                                            protocol::InternalDelivery::Reliable,
                                                        std::optional<std::string_view> sealed_from = std::nullopt);
  // A built application message over a direct mesh link or the scored
  // choice, or over `kind` alone; a refused one is deferred and
  // message_deferred raised. `host_content` is what message_sent carries.
  std::expected<MessageId, ProtocolError> send_via_direct_link(const core::Message& message,
                                                               std::string_view host_content);
  std::expected<MessageId, ProtocolError> send_via_forced_transport(const core::Message& message,
                                                                    std::string_view host_content, TransportType kind);
  // Content sealed under the peer's confirmed session, sent as an ordinary
  // message (no signature, no host event); a refused one is deferred.
  // "Protocol not started", "MLS encryption not initialized", or "Session
  // not ready" (nothing queued) without a confirmed session.
  std::expected<MessageId, ProtocolError> send_sealed(const std::string& peer, std::string_view content);
  // A chunk message on `kind` alone, awaiting its acknowledgement; a
  // refused one is deferred for retry.
  std::expected<void, ProtocolError> send_chunk_message(const core::Message& message, TransportType kind);
  // A signed frame for the relay itself, on the Internet transport alone,
  // never deferred or retried.
  std::expected<MessageId, ProtocolError> send_to_relay(const core::Message& message);
  // Straight to the transports: false when the id was handed off before; an
  // accepted frame goes to the neighbours when the peer is out of direct
  // reach, a refused one is deferred for retry and its error returned.
  std::expected<bool, ProtocolError> send_direct_once(const core::Message& message);
  // Hands the message to the transports and, when they refuse it or cannot
  // reach the peer directly, to the mesh neighbours as its `resend`-th
  // hand-off. Nothing is kept for retry: the caller retries. The
  // transports' error when neither they nor any neighbour took it.
  std::expected<void, ProtocolError> hand_to_transports(const core::Message& message, std::uint32_t resend = 0);
  // Gives the message to the mesh carrier's neighbours; how many took it.
  // A `resend` above 0 marks the copies as that hand-off of the message
  // again, so that relays which carried an earlier one carry them too.
  std::uint32_t hand_to_neighbors(const core::Message& message, std::uint32_t resend = 0);
  // Whether some carrier or a direct mesh link may reach the peer now.
  bool peer_directly_reachable(const std::string& peer) const;

  // --- The host's application messages (prepared_content.cpp).
  // A new message from the install's factory (its checks refuse a bad local
  // id, recipient or app id).
  std::expected<core::Message, ProtocolError> build_outgoing_message(const std::string& recipient, std::string content,
                                                                     core::MessagePriority priority,
                                                                     std::optional<MessageId> reply_to,
                                                                     std::optional<core::AppId> app_id);
  // The content the message will carry: plain, sealed, or nothing yet while
  // it waits for the recipient's session (its queued id).
  std::expected<PreparedContent, ProtocolError> prepare(const PreparedRequest& request);
  // The security warning of a message sent as plaintext, once per peer.
  void warn_plaintext_send_once(const std::string& recipient);
  // A sealed one awaiting its acknowledgement keeps its plaintext for the
  // outbox entry `send` records.
  std::expected<MessageId, ProtocolError> send_keeping_origin(
      const core::Message& message, const PreparedRequest& request,
      const std::function<std::expected<MessageId, ProtocolError>()>& send);

  // --- Sealed messages and their sessions (reseal.cpp).
  // The peer's session is gone: its sealed outbox messages that keep their
  // plaintext wait for the next one (not sent, no acknowledgement awaited,
  // no retry). How many wait.
  std::size_t hold_for_session(const std::string& peer);
  // The peer's session is confirmed: what waited for it is sealed anew and
  // sent, as a flush for the peer does.
  void release_held_for_session(const std::string& peer);
  // The recipients whose sealed outbox messages wait for their next session.
  std::vector<std::string> recipients_held_for_session();
  // Whether some may (cheap: true until a look found none held).
  bool may_hold_for_session() const { return !held_recipients_.empty(); }
  // The peer's session will not come (its set-up ran out of tries): what
  // waited for it in the outbox fails with `reason`, as the messages queued
  // for the session do, rather than waiting out the outbox lifetime.
  void fail_held_for_session(const std::string& peer, std::string_view reason);

  // --- Flushes (carrier_flush.cpp, pending_flush.cpp).
  // A carrier came up: held acknowledgements first, then the parked
  // recipients, the whole retry queue and the outbox entries not in flight,
  // at most 20 sent now and the rest scheduled.
  void flush_on_carrier_edge();
  // The peer's outbox messages are handed to sending again, preferring `preferred`.
  void flush_outbox_for_peer(const std::string& peer, std::optional<TransportType> preferred);
  // Never fails: each message queued for the peer's session is sent, dropped
  // with its stored copy, or left queued in its order for the next flush;
  // then what waited in the outbox for the session goes.
  void flush_pending_messages(const std::string& peer);
  // Gives up the queued messages past their lifetime; announced only while running.
  void expire_pending_sessions(std::int64_t now_ms);

  // --- Delivery acknowledgements (ack_routing.cpp, ack_intake.cpp).
  // Builds the acknowledgement of a received message and sends it back, or
  // holds it until the next carrier edge when no route is there.
  std::expected<void, ProtocolError> send_delivery_ack(const core::Message& received, TransportType arrived_on);
  // An acknowledgement with no route back, held until the next carrier edge
  // (at most 500, the oldest dropped).
  void hold_unrouted_ack(core::Message ack, TransportType inbound, std::uint64_t held_since_ns);
  // The acknowledgement of `received`, addressed to its sender; fails only
  // when the local user id or application id does not validate.
  std::expected<core::Message, ProtocolError> build_delivery_ack(const core::Message& received,
                                                                 TransportType arrived_on) const;
  // True when the acknowledgement went out (or to the mesh).
  bool route_ack(const core::Message& ack, TransportType inbound);
  // The sender's side of a delivery acknowledgement addressed to the local
  // user whose sender is not blocked and that carries "ack_for".
  void receive_delivery_ack(const core::Message& ack);

  // --- The tick's steps (send_retries.cpp, outbox_sweep.cpp).
  // Forgets expired hand-off cool-downs once a minute.
  void sweep_handoffs();
  // The due retries, at most 20 a tick (fewer while pacing has no tokens),
  // the host's messages before the library's own beyond half of them.
  std::expected<void, ProtocolError> process_due_retries();
  // Acknowledgements overdue: retried while attempts are left, else failed.
  std::expected<void, ProtocolError> process_ack_timeouts();
  // The maintenance pass's share: expired retries, the queue waiting for
  // sessions past its lifetime, the outbox lifetime sweep and the
  // acknowledgements timed out long ago.
  void run_maintenance();
  // The pacing tokens left, once pacing has run.
  std::optional<double> retry_pacing_tokens() const;

  // --- The host's verdicts on frames it pulled (send_verdicts.cpp): not
  // end-to-end results; only unreachable recipients, relay pushes and
  // connection requests react.
  std::expected<void, ProtocolError> handle_confirm_sent(const std::string& message_id);
  std::expected<void, ProtocolError> handle_send_failed(const std::string& message_id,
                                                        const std::optional<std::string>& reason,
                                                        std::optional<TransportType> transport);
  std::expected<void, ProtocolError> handle_send_failed_without_transport(const std::string& message_id,
                                                                          const std::optional<std::string>& reason);

 private:
  void emit(ProtocolEvent event);
  // The held plaintext form, for an ordinary message not yet in the outbox;
  // otherwise it is dropped.
  std::optional<core::PendingMessage> take_pending_origin(const core::Message& message, bool chunk);
  persistence::PersistContext persist_context() const;
  // The peer's outbox messages held for its next session, in id order.
  std::vector<MessageId> held_for_session(const std::string& peer) const;
  protocol::Sealer* sealer() const;
  // The host named unreachable a peer whose session is being set up: the
  // messages waiting for that session (queued, or held in the outbox) are
  // parked behind the frame, and the host is told of each.
  void report_waiting_for_session_unreachable(const std::string& peer);
  // Refuses an id already handed off, else records it.
  std::expected<void, ProtocolError> claim_outbound_id(const MessageId& id);
  // What follows a transport's acceptance of a frame.
  std::expected<MessageId, ProtocolError> settle_accepted(const core::Message& message, std::string_view host_content,
                                                          std::optional<TransportType> previous,
                                                          std::optional<TransportType> kind);
  std::expected<void, ProtocolError> emit_transport_switch(std::optional<TransportType> previous,
                                                           std::optional<TransportType> current);
  // Outbox, neighbours and retry queue; the next retry time (Unix ms), or
  // none when the retry queue already held the id.
  std::optional<std::int64_t> defer_after_send_error(const core::Message& message, std::optional<TransportType> kind);
  // The next try of a message the transports refused, with backoff: when
  // `handed` neighbours took copies it waits for its acknowledgement at
  // least as long as one a transport took, since an earlier resend would
  // only flood the relays with copies of a frame still on its way.
  std::optional<std::int64_t> schedule_after_handoff(const core::Message& message, std::uint32_t retry_count,
                                                     std::uint32_t handed);
  std::expected<void, ProtocolError> hand_unreachable_to_neighbors(const core::Message& message,
                                                                   std::optional<TransportType> kind);
  std::optional<TransportType> send_outbox_entry(core::Message message, std::uint32_t attempts,
                                                 std::optional<TransportType> preferred);
  // Before a resend of a sealed message whose outbox entry kept its origin
  // (reseal.cpp): sealed again when the recipient's confirmed session is
  // not the one it was sealed under, so a re-key since the last send does
  // not leave it unreadable, and left as it is under the same session.
  // Without a confirmed session it waits (false): not sent, no longer
  // awaiting its acknowledgement or a retry. Any other message, and any
  // failure to seal, goes as it was (true), but a copy restored from
  // storage, which holds no ciphertext, waits as without a session.
  bool resend_resealed_messages(core::Message& message);
  void hold_entry_for_session(OutboxEntry& entry);
  // Ends the outbox message now: its failure raised with `reason` when the
  // host was handed its id (before its record goes), the owner of
  // connection requests told `request_reason` and that of a transfer it
  // belongs to `transfer_reason`.
  void give_up_message(const MessageId& id, std::string_view reason, std::string_view request_reason,
                       std::string_view transfer_reason);
  // Held for a session that is not confirmed yet; a flush passes it over.
  bool still_waits_for_session(const OutboxEntry& entry) const;
  // The sealer's number for the session a sealed message to its recipient
  // is sealed under now; 0 for other messages.
  std::uint64_t sealing_session_of(const core::Message& message) const;
  std::uint32_t retry_budget(std::uint64_t now_ns);
  // A retry of a message whose id a call handed the host (host_outcomes.h).
  bool retry_is_hosts(const protocol::RetryEntry& entry) const;
  // The message's retries are spent: one for a parked recipient is parked
  // again, any other fails with "Max retries exceeded". The event road's
  // error, when its lock was poisoned (the event is delivered all the same).
  std::optional<ProtocolError> retries_spent(const MessageId& id, std::uint32_t attempts);
  void sweep_outbox_lifetimes();
  // A relay pushed the message to an offline recipient: it is parked.
  std::expected<void, ProtocolError> relay_push_verdict(const std::string& id_text, bool stored,
                                                        std::optional<TransportType> transport);

  base::Env& env_;
  // The outbox's send times: steps of the wall clock do not move them.
  base::RunClock run_clock_;
  RoadLinks links_;
  std::unique_ptr<protocol::AckTracker> acks_;
  std::unique_ptr<protocol::RetrySchedule> retries_;
  Outbox outbox_;
  std::map<MessageId, core::PendingMessage> pending_messages_;
  HeldAcks held_acks_;
  HandoffCooldowns handoffs_;
  PendingSessionQueue pending_sessions_;
  Surroundings surroundings_;
  const protocol::ModuleRegistry* modules_ = nullptr;
  bool resend_throttled_ = false;
  // Frames handed to the transports that keep no outbox entry (key
  // packages, Welcomes), by id, the latest 256: a verdict on one names its
  // recipient.
  std::map<MessageId, std::string> handed_frames_;
  std::vector<MessageId> handed_frames_order_;
  // Recipients an entry was held for since the last look; only ever more
  // than those held, never fewer.
  std::set<std::string, std::less<>> held_recipients_;
  std::uint64_t handoff_sweep_at_ns_ = 0;
  std::optional<std::uint64_t> pacing_refilled_at_ns_;
  double pacing_tokens_ = 0.0;
  // The acknowledgement's sender and application ids as last parsed, parsed
  // again only when their texts change (MLS initialisation, a new configuration).
  mutable std::optional<core::UserId> ack_sender_;
  mutable std::optional<core::AppId> ack_app_id_;
};

}  // namespace kestrane::delivery
