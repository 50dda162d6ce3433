/*
 * Connects the session layer to the rest of the protocol: it takes the marked session frames,
 * drives retries on each tick, restores the session tables and answers other modules about
 * sessions. Nearly everything is delegated to one SessionManager. It is reached through
 * sessions(), which first refreshes the shared persistence context, or directly as manager_, which
 * does not. Confirmation frames are handled here: the code in a probe or an ack is judged against
 * the local session, and a match confirms the session and releases the messages waiting for it.
 */
#include "session/sessions_module.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/panic.h"
#include "core/identifier.h"
#include "peers/attested_capabilities.h"
#include "protocol/control_signing.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "session/session_table_restore.h"
#include "telemetry/telemetry_pipe.h"

namespace kestrane::session {
namespace {

constexpr const char* kSessionLayerTarget = "kestrane::protocol";
constexpr const char* kSessionsDispatchTarget = "kestrane::protocol::message_dispatch";
constexpr const char* kSessionsProbeReason = "confirmation_probe_received";
constexpr const char* kSessionsAckReason = "confirmation_ack_received";

// Keep this list in step with receive: a marker claimed here without a branch there ends as
// not_control.
constexpr std::array<protocol::MarkerClaim, 6> kSessionClaims = {{
    {protocol::kKeyPackageMarker, protocol::Carriage::Plain},
    {protocol::kSessionWelcomeMarker, protocol::Carriage::Plain},
    {protocol::kMlsEncMarker, protocol::Carriage::Plain},
    // Reserved, with no receiver: the content is an ordinary message.
    {protocol::kEncConfirmMarker, protocol::Carriage::Plain},
    {protocol::kConfirmProbeMarker, protocol::Carriage::Plain},
    {protocol::kConfirmAckMarker, protocol::Carriage::Plain},
}};

}  // namespace

// The context is still without its stores when the manager is built; refresh_context supplies them
// later.
SessionsModule::SessionsModule(const protocol::ProtocolConfig& config, base::Env& env, SessionViews views)
    : env_(env), views_(views), surroundings_(env, config, views),
      manager_(ctx_, env, surroundings_, SessionSettings::from_config(config)) {
  ctx_.env = &env;
  // Set in the body because the two members need each other: the manager is built from
  // surroundings_, which in turn asks the manager about control v2. The callback holds this, so
  // the module must stay at its address for as long as surroundings_ may call it.
  surroundings_.set_speaks_control_v2([this](std::string_view peer) { return manager_.is_ctrl_v2_peer(peer); });
}

// Carries over the two stores and the record key. The env pointer is set once in the constructor
// and left alone here.
void SessionsModule::refresh_context() {
  // The stores arrive with MLS initialisation, after the module is built.
  const persistence::PersistContext now = views_.storage.persist_context();
  ctx_.state_store = now.state_store;
  ctx_.secure_store = views_.storage.secure_store();
  ctx_.record_key = now.record_key;
}

std::span<const protocol::MarkerClaim> SessionsModule::markers() const { return kSessionClaims; }

// Routes a frame by its marker. Consumed ends the frame's way here even when the handler rejected
// or ignored it, as the handlers report trouble by logging; not_control hands the frame back as
// ordinary content.
protocol::DispatchOutcome SessionsModule::receive(const protocol::Inbound& in) {
  const std::string& sender = in.sender();
  if (in.marker == protocol::kKeyPackageMarker) {
    // A timestamp comes with a signature whose form covers it and whose age
    // admission checked.
    const std::int64_t frame_time = in.signed_timestamp ? static_cast<std::int64_t>(*in.signed_timestamp) : 0;
    // The time is 0 when the frame has none, so the flag goes with it and keeps a missing
    // timestamp apart from a real one.
    sessions().handle_key_package(sender, in.body, in.is_signed, in.signed_timestamp.has_value(), frame_time);
    return protocol::DispatchOutcome::consumed();
  }
  if (in.marker == protocol::kSessionWelcomeMarker) {
    sessions().handle_session_welcome(sender, in.body);
    return protocol::DispatchOutcome::consumed();
  }
  if (in.marker == protocol::kMlsEncMarker) {
    protocol::DispatchOutcome o = sessions().handle_encrypted_message(sender, in.body, in.message, in.arrived_on);
    // The frame carried the MLS marker, so it is never handed back as ordinary content, even when
    // the manager finds no control message in it. Other outcomes pass through unchanged.
    if (o.kind == protocol::DispatchOutcome::Kind::NotControl) return protocol::DispatchOutcome::consumed();
    return o;
  }
  if (in.marker == protocol::kConfirmProbeMarker) {
    handle_confirmation_probe(sender, in.body);
    return protocol::DispatchOutcome::consumed();
  }
  if (in.marker == protocol::kConfirmAckMarker) {
    handle_confirmation_ack(sender, in.body);
    return protocol::DispatchOutcome::consumed();
  }
  return protocol::DispatchOutcome::not_control();
}

// Runs three independent passes. A failed Welcome pass is remembered and returned at the end, so
// that it cannot starve the confirmation retries or the held-frame notices.
std::expected<void, protocol::ProtocolError> SessionsModule::tick() {
  std::optional<protocol::ProtocolError> first;
  if (auto r = sessions().process_welcome_retries(); !r) {
    KLOG_WARN(kSessionLayerTarget, "Welcome retry pass failed; the tick goes on", {"error", r.error().display()});
    first = std::move(r.error());
  }
  sessions().process_confirmation_retries("process_tick");
  sessions().tell_held_frame_notices();
  if (first) return std::unexpected(std::move(*first));
  return {};
}

protocol::ModuleRestore SessionsModule::restore(persistence::DeleteBudget&) {
  persistence::restore_both_create_gate(ctx_, sessions().establishment().both_create_gate());
  // Relies on the line above, where the call to sessions() has just brought the stores into ctx_.
  chosen_.restore(ctx_);
  return {{}, {}};
}

// Only two edges matter to sessions; the others are ignored on purpose. After an unblock the
// manager is also told whether the peer is currently known.
void SessionsModule::peer_edge(protocol::PeerEdge edge, const std::string& peer) {
  switch (edge) {
    case protocol::PeerEdge::Discovered: sessions().handle_neighbor_discovered(peer); return;
    case protocol::PeerEdge::Unblocked: sessions().reset_after_unblock(peer, views_.peer_facts.known_peers().contains(peer)); return;
    default: return;
  }
}

// Scans for confirmation probes first, then makes a first Welcome retry pass. Only the retry pass
// can fail the start.
std::expected<void, protocol::ProtocolError> SessionsModule::start_sessions() {
  sessions().scan_confirmation_probes("start");
  return sessions().process_welcome_retries();
}

void SessionsModule::process_confirmation_retries(std::string_view source) {
  sessions().process_confirmation_retries(source);
}

// Rebuilds the tables in four steps, each with a delete share of its own from next_share, so heavy
// cleanup in one step does not use up the share of the next. The result carries an undo that puts
// the earlier tables back, and it is up to the caller to run it.
protocol::ModuleRestore SessionsModule::restore_sessions(
    const std::vector<std::string>& session_peers, const std::function<persistence::DeleteBudget()>& next_share) {
  // Both snapshots must be taken before the first step, because the steps write into the live
  // tables. They sit behind shared pointers so that the undo closure can be copied without copying
  // the tables.
  auto saved = std::make_shared<SessionManager::RestoredTables>(sessions().restored_tables());
  auto attested = std::make_shared<peers::AttestedCapabilities>(views_.capabilities.attested_capabilities());
  // Built before the steps run, so the early return on a failure carries the undo as well. The
  // undo moves the snapshots out and is therefore good for one call.
  protocol::ModuleRestore out{[this, saved, attested] {
                                manager_.assign_restored_tables(std::move(*saved));
                                views_.capabilities.attested_capabilities() = std::move(*attested);
                              },
                              {}};
  {
    persistence::DeleteBudget share = next_share();
    session::restore_session_states(sessions(), ctx_, session_peers, share);
  }
  {
    persistence::DeleteBudget share = next_share();
    // A failed listing ends the restore here: capabilities and Welcome lifecycles are not read,
    // and the session states already rebuilt stay until the caller runs the undo.
    if (auto r = session::restore_peer_key_packages(sessions(), ctx_, session_peers, share); !r) {
      out.result = std::unexpected(std::move(r.error()));
      return out;
    }
  }
  {
    persistence::DeleteBudget share = next_share();
    // Starts the list afresh, so that a repeated restore does not hand over keys gathered by an
    // earlier one.
    restored_nostr_keys_.clear();
    // Returns nothing to check, since a listing failure in this step is logged inside it and does
    // not stop the restore.
    session::restore_peer_capabilities(sessions(), ctx_, session_peers, share,
                                       [this](const std::string& peer, const std::string& key) {
                                         views_.links.set_nostr_peer_key(peer, key);
                                         // The key goes to the links at once and is also
                                         // remembered, so that hand_restored_nostr_keys can hand
                                         // it over again later.
                                         restored_nostr_keys_.emplace_back(peer, key);
                                       });
  }
  persistence::DeleteBudget share = next_share();
  out.result = session::restore_welcome_lifecycles(sessions(), ctx_, share);
  return out;
}

// Passes the remembered keys to the links once more, then drops the list and its memory. A second
// call without a new restore does nothing.
void SessionsModule::hand_restored_nostr_keys() {
  for (const auto& [peer, key] : restored_nostr_keys_) views_.links.set_nostr_peer_key(peer, key);
  restored_nostr_keys_.clear();
  restored_nostr_keys_.shrink_to_fit();
}

// Answers a peer that asks whether both sides hold the same session. Without a local session there
// is no ack at all, as there would be no code to send. With one, our side may be confirmed, and an
// ack follows in any case.
void SessionsModule::handle_confirmation_probe(const std::string& sender, std::string_view text) {
  auto has = has_mls_session(sender);
  if (!has) {
    KLOG_WARN(kSessionsDispatchTarget, "Failed to validate local MLS session for confirmation probe",
              {"sender", sender}, {"error", has.error().display()});
    return;
  }
  if (!*has) {
    KLOG_DEBUG(kSessionsDispatchTarget, "Ignoring confirmation probe without local MLS session", {"sender", sender});
    return;
  }
  const ConfirmationText probe = read_confirmation_text(text);
  // Two conditions guard the confirmation: the code must prove our very session, and the
  // establishment must permit it for this reason. Failing either skips the confirmation but not
  // the ack.
  if (judge_and_settle(sender, ConfirmationFrame::Probe, probe.code) == SessionProof::Holds) {
    if (!sessions().establishment().session_confirmation_permitted(sender, kSessionsProbeReason))
      KLOG_DEBUG(kSessionsDispatchTarget, "Skipping probe confirmation until welcome send is at least attempted",
                 {"sender", sender});
    else
      confirm(sender, kSessionsProbeReason, "Failed to persist session confirmation after probe");
  }
  // The ack goes out whatever became of our side, with the code of our
  // session, so the peer can judge its own.
  std::string ack(protocol::kConfirmAckMarker);
  // If no code can be made, the ack goes out as the bare marker. A challenge found in the probe is
  // returned with the code, which lets the peer match the answer to its question; a probe without
  // one gets the code alone.
  if (auto ours = confirmation_code_text(surroundings_, sender, ConfirmationFrame::Ack))
    ack += probe.challenge ? with_challenge(std::move(*ours), *probe.challenge) : std::move(*ours);
  if (auto sent = views_.sending.send_internal(sender, std::move(ack), core::MessagePriority::High); !sent)
    KLOG_WARN(kSessionsDispatchTarget, "Failed to send session confirmation ack", {"sender", sender},
              {"error", sent.error().display()});
}

// Mirrors the probe handler but sends nothing back, otherwise two peers would go on answering each
// other without end.
void SessionsModule::handle_confirmation_ack(const std::string& sender, std::string_view text) {
  auto has = has_mls_session(sender);
  if (!has) {
    KLOG_WARN(kSessionsDispatchTarget, "Failed to validate local MLS session for confirmation ack", {"sender", sender},
              {"error", has.error().display()});
    return;
  }
  if (!*has) {
    KLOG_DEBUG(kSessionsDispatchTarget, "Ignoring confirmation ack without local MLS session", {"sender", sender});
    return;
  }
  const ConfirmationText ack = read_confirmation_text(text);
  const SessionProof proof = judge_and_settle(sender, ConfirmationFrame::Ack, ack.code);
  // Stands before the check of the proof, because the manager needs to hear the answer to its
  // challenge even when the code does not hold.
  if (ack.challenge) sessions().hear_unreadable_answer(sender, *ack.challenge, proof);
  if (proof != SessionProof::Holds) return;
  if (!sessions().establishment().session_confirmation_permitted(sender, kSessionsAckReason)) {
    KLOG_DEBUG(kSessionsDispatchTarget, "Skipping ack confirmation until welcome send is at least attempted",
               {"sender", sender});
    return;
  }
  confirm(sender, kSessionsAckReason, "Failed to persist session confirmation after ack");
}

// Judges the code and settles what follows from the proof alone, leaving the confirmation itself
// to the caller. So the both-create gate goes on a code that holds, even if the caller then finds
// the confirmation not yet permitted.
SessionProof SessionsModule::judge_and_settle(const std::string& sender, ConfirmationFrame kind,
                                              std::string_view code) {
  const SessionProof proof = judge_confirmation_code(surroundings_, sender, kind, code);
  switch (proof) {
    case SessionProof::Holds:
      // As sure as a message of the session opening, which is all the gate
      // of two sessions made at once waits for.
      sessions().establishment().delete_both_create_gate(sender);
      return proof;
    case SessionProof::Another:
      KLOG_DEBUG(kSessionsDispatchTarget, "Confirmation frame proves a session of the peer's own; not confirming ours",
                 {"sender", sender});
      // The peer has proved a session other than ours, so each side made one. The manager settles
      // which of the two remains; ours is not confirmed by this frame.
      sessions().settle_crossed_session(sender);
      return proof;
    case SessionProof::Nothing: break;
  }
  KLOG_DEBUG(kSessionsDispatchTarget, "Confirmation frame carries no code of our session; not confirming",
             {"sender", sender});
  return proof;
}

// The confirmation has to be applied before anything is released. If it fails, the queued messages
// and the frames waiting for decryption stay where they are, and the reason is logged with the
// caller's text.
bool SessionsModule::confirm(const std::string& sender, const char* reason, const char* failure) {
  if (auto applied = sessions().establishment().apply_session_confirmation(sender, reason); !applied) {
    KLOG_WARN(kSessionsDispatchTarget, failure, {"sender", sender}, {"error", applied.error().display()});
    return false;
  }
  (void)views_.session_queue.flush_session_queue(sender);
  // Frames that arrived before the session was confirmed are tried again now, after the outgoing
  // queue has been flushed.
  views_.inbound.drain_pending_decrypt(sender);
  return true;
}

// The usual way to the manager. Refreshing on each call means that stores which appeared since the
// last one are picked up without any notice.
SessionManager& SessionsModule::sessions() {
  refresh_context();
  return manager_;
}

// --- Sealer.

void SessionsModule::host_chose_peer(const std::string& peer) {
  // This path does not go through sessions(), so the context is refreshed by hand before the
  // choice is recorded with it.
  refresh_context();
  chosen_.choose(ctx_, peer);
}

std::expected<std::string, protocol::ProtocolError> SessionsModule::seal_for_recipient(const std::string& recipient,
                                                                                       std::string_view plaintext,
                                                                                       bool require_encryption) {
  return sessions().seal_for_recipient(recipient, plaintext, require_encryption);
}

std::expected<core::MessageId, protocol::ProtocolError> SessionsModule::queue_pending_session_message(
    const std::string& recipient, core::PendingMessage message, std::string_view reason, bool kick_establishment) {
  return sessions().queue_pending_session_message(recipient, std::move(message), reason, kick_establishment);
}

std::expected<void, protocol::ProtocolError> SessionsModule::sign_control_message(core::Message& message) {
  // Signing is refused outright until MLS is ready. Without this check the call below would be
  // reached, which by its name may leave the message unsigned instead of reporting an error.
  if (!views_.storage.mls_ready()) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  return sign_or_leave_unsigned(message);
}

std::expected<bool, protocol::ProtocolError> SessionsModule::clear_stale_session_state(const std::string& peer) {
  return sessions().establishment().clear_stale_session_state(peer);
}

// Not a pure read: the answer comes from clear_stale_session_state, so asking can also clear stale
// state. An error counts as not confirmed.
bool SessionsModule::session_confirmed(const std::string& peer) {
  auto confirmed = sessions().establishment().clear_stale_session_state(peer);
  return confirmed && *confirmed;
}

// A pending session counts as aborted once its Welcome lifecycle has expired.
bool SessionsModule::pending_session_aborted(const std::string& peer) { return sessions().welcomes().expired(peer); }
std::uint64_t SessionsModule::sealing_session(const std::string& peer) {
  return sessions().establishment().sealing_session(peer);
}

// For callers that hold their own proof of the session. It does nothing for a session already
// confirmed or not yet permitted, so repeated calls are harmless.
void SessionsModule::confirm_session_by_proof(const std::string& peer, std::string_view reason) {
  if (session_confirmed(peer)) return;
  SessionEstablishment& establishment = sessions().establishment();
  if (!establishment.session_confirmation_permitted(peer, reason)) return;
  // Confirmed now: what waited for the session goes, as after any confirmation.
  if (auto changed = establishment.apply_session_confirmation(peer, reason); changed && *changed)
    (void)views_.session_queue.flush_session_queue(peer);
}

// Asks the manager directly, without refreshing the context, as do the other plain manager_ calls
// below.
bool SessionsModule::takes_rich_payloads(const std::string& peer) { return manager_.takes_rich_payloads(peer); }

bool SessionsModule::advertises_custody_receipts(const std::string& peer) {
  return manager_.advertises_custody_receipts(peer);
}

std::expected<base::Bytes, protocol::ProtocolError> SessionsModule::invite_key_package(const std::string& peer) {
  return manager_.invite_key_package(peer);
}

void SessionsModule::invite_key_package_used(const std::string& peer) { manager_.invite_key_package_used(peer); }

std::expected<void, protocol::ProtocolError> SessionsModule::send_fresh_key_package(const std::string& peer) {
  // The entry has to go before the send, so that send_key_package finds no earlier send on record
  // for this peer.
  manager_.key_package_sent_at().erase(peer);
  return manager_.send_key_package(peer, false);
}

void SessionsModule::send_backfill_key_packages(const std::vector<std::string>& peers) {
  manager_.send_backfill_key_packages(peers);
}

bool SessionsModule::announces_data_version(const std::string& peer, std::uint8_t version) {
  return manager_.announces_data_version(peer, version);
}

// Walks the Welcome records and compares ids as text, returning the first peer that matches. The
// cost grows with the number of records, and an id that belongs to no Welcome gives nullopt.
std::optional<std::string> SessionsModule::welcome_peer_for_message(const std::string& message_id) {
  for (const auto& [peer, record] : sessions().welcomes().records()) {
    if (record.welcome_message.id.to_string() == message_id) return peer;
  }
  return std::nullopt;
}

std::expected<void, protocol::ProtocolError> SessionsModule::confirm_welcome_sent(const std::string& peer) {
  return sessions().confirm_welcome_sent(peer);
}

std::expected<void, protocol::ProtocolError> SessionsModule::record_welcome_unreachable(
    const std::string& peer, const std::string& message_id, bool stored) {
  return sessions().record_welcome_unreachable(peer, message_id, stored);
}

std::expected<void, protocol::ProtocolError> SessionsModule::record_welcome_send_failure(
    const std::string& peer, std::optional<std::string> code) {
  // Read at the moment of the failure, so the manager can tell a device with no transport at all
  // from a send that failed with one available.
  const bool no_transport = !views_.links.any_transport_available();
  auto r = sessions().handle_welcome_send_failure(peer, core::TransportErrorCode::TransportUnavailable,
                                                  std::move(code), no_transport, "transport_failed");
  if (!r) return std::unexpected(r.error());
  return {};
}

// False means the id belongs to no session control message and the verdict is for someone else to
// settle. True means it was settled here.
bool SessionsModule::settle_session_control_verdict(const core::MessageId& id,
                                                    std::optional<core::TransportType> transport) {
  auto peer = sessions().settle_session_control_verdict(id);
  if (!peer) return false;
  // Only a known transport can be marked unreachable; without one the verdict is settled and
  // reachability stays as it was.
  if (transport) views_.peer_facts.note_peer_reachability(*peer, *transport, false, false);
  return true;
}

void SessionsModule::back_off_session_retry(const std::string& peer) {
  sessions().establishment().back_off_confirmation_probe(peer);
}

// --- What the host asks of sessions.

std::expected<std::optional<mls::WelcomeMessage>, protocol::ProtocolError> SessionsModule::establish_secure_session(
    const std::string& peer) {
  // A blocked peer is refused first, by the manager.
  if (!views_.storage.mls_ready() && !views_.peer_facts.is_blocked(peer)) {
    return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  }
  // The choice is recorded on success and on SessionNotReady. Any other failure, such as the
  // refusal of a blocked peer, leaves no trace among the chosen peers.
  auto established = sessions().establish_secure_session(peer);
  // Asked for before the peer's key package is here, it is chosen all the same.
  if (established || established.error().kind() == protocol::ProtocolError::Kind::SessionNotReady)
    host_chose_peer(peer);
  return established;
}

// Turns a presence report into session work and then into an event for the host. Reports about an
// empty id, the local user or a blocked peer are dropped before they touch any state.
void SessionsModule::resend_welcome_on_presence(const std::string& peer, bool online,
                                                std::optional<std::uint64_t> last_seen_ms, bool via_reticulum) {
  if (peer.empty() || peer == surroundings_.local_user_id() || views_.peer_facts.is_blocked(peer)) return;
  const core::TransportType kind = via_reticulum ? core::TransportType::Reticulum : core::TransportType::Internet;
  SessionManager& s = sessions();
  if (online) {
    views_.peer_facts.note_peer_reachability(peer, kind, true, true);
    views_.outbox.flush_outbox_for_peer(peer, kind);
    // A held-back peer gets neither the discovery event nor a new Welcome. Its outbox was already
    // flushed above, and its probe backoff is reset below in either case.
    if (!s.welcome_presence_held_back(peer)) {
      views_.events.neighbor_discovered(peer, kind);
      s.resend_unconfirmed_welcome_on_presence(peer);
    }
    s.reset_probe_backoff(peer);
  } else {
    views_.peer_facts.note_peer_reachability(peer, kind, false, true);
    // The manager is told whether a mesh transport is still available, since a peer reported
    // offline may yet be reached that way.
    s.park_welcome_on_offline(peer, views_.links.any_transport_available(/*mesh_only=*/true));
  }
  std::optional<std::int64_t> last_seen;
  // The cap keeps the cast in range: without it, a value above INT64_MAX, such as 2^64 - 1, would
  // turn into -1.
  if (last_seen_ms) last_seen = static_cast<std::int64_t>(std::min<std::uint64_t>(*last_seen_ms, INT64_MAX));
  views_.events.emit(protocol::event::PresenceUpdated{
      peer, online ? core::PresenceStatus::Online : core::PresenceStatus::Offline, env_.wall_clock_ms(), last_seen,
      via_reticulum ? protocol::PresenceSource::Reticulum : protocol::PresenceSource::Internet});
}

// Lists the peers whose presence is worth watching: those with a recent unconfirmed Welcome first,
// then recipients with waiting messages that are not yet in the list.
std::vector<std::string> SessionsModule::presence_watchlist() {
  std::vector<std::string> list = sessions().recent_unconfirmed_welcome_peers();
  std::set<std::string, std::less<>> seen(list.begin(), list.end());
  for (std::string& recipient : views_.outbox.outbox_recipients_not_in_flight())
    if (seen.insert(recipient).second) list.push_back(std::move(recipient));
  return list;
}

// Goes to surroundings_ without a context refresh. The two confirmation handlers call it first,
// and they treat an error differently from a plain no only in what they log.
std::expected<bool, protocol::ProtocolError> SessionsModule::has_mls_session(const std::string& peer) {
  return surroundings_.has_mls_session(peer);
}

std::expected<void, protocol::ProtocolError> SessionsModule::sign_or_leave_unsigned(core::Message& message) {
  return surroundings_.sign_or_leave_unsigned(message);
}

}  // namespace kestrane::session
