#pragma once

// The role of the module that owns one-to-one sessions: it seals content for
// a peer, holds what waits for a session, signs control frames under the
// local identity and answers what the rest of the protocol needs to know
// about a peer's session. A module offers it through Module::sealer; the
// registry keeps the one sealer of a core (a second one fails the create).
// Without a sealer nothing can be sealed, nothing is queued for a session,
// and control frames are signed with the MLS identity alone.
//
// Everything is called under the handle's inner lock, like every module call.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/message.h"
#include "core/message_id.h"
#include "core/pending_message.h"
#include "core/transport_type.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/module.h"

namespace kestrane::protocol {

class Sealer {
 public:
  virtual ~Sealer() = default;

  // --- Sealing.
  // "__MLS_ENC__" and the encoded message under the recipient's confirmed
  // session; "Session not ready" naming the establishment state until then.
  // With encryption not required a missing session is created from the
  // recipient's key package first.
  virtual std::expected<std::string, ProtocolError> seal_for_recipient(const std::string& recipient,
                                                                       std::string_view plaintext,
                                                                       bool require_encryption) = 0;
  // Queues the message until the recipient's session confirms, after
  // kicking its establishment when asked; the queued id.
  virtual std::expected<core::MessageId, ProtocolError> queue_pending_session_message(
      const std::string& recipient, core::PendingMessage message, std::string_view reason,
      bool kick_establishment) = 0;
  // Adds the control signature fields under the local identity; refused
  // without MLS.
  virtual std::expected<void, ProtocolError> sign_control_message(core::Message& message) = 0;

  // --- What is known of the peer's session.
  // Whether the one-to-one session is confirmed, stale state cleared on the way.
  virtual std::expected<bool, ProtocolError> clear_stale_session_state(const std::string& peer) = 0;
  // The same, a failure read as not confirmed.
  virtual bool session_confirmed(const std::string& peer) = 0;
  // The Welcome this install sent the peer ran out: its pending session was
  // aborted, and what waited for it cannot go out under that session.
  virtual bool pending_session_aborted(const std::string& peer) = 0;
  // A number for the peer's confirmed session, never the same for two
  // sessions in one run; 0 without one. A resend seals a message again only
  // when the session it was sealed under is no longer this one: every seal
  // moves the sender's ratchet on, and the receiver follows only so far.
  virtual std::uint64_t sealing_session(const std::string& peer) = 0;
  // Confirms the session on a proof other than the confirmation exchange (a
  // sealed chunk that opened), when the Welcome state allows it.
  virtual void confirm_session_by_proof(const std::string& peer, std::string_view reason) = 0;
  // A sealed frame of the peer's session (a chunk) was of another epoch and
  // the host asked for recovery. Anyone can write that epoch: the peer is
  // asked, and the session reset only when its signed answer shows it holds
  // another, as the spacing of restarts allows.
  virtual void recover_session_after_desync(const std::string& peer) = 0;
  // A sealed frame in the peer's name did not open on `road` (a file chunk,
  // or one dropped unopened from the queue waiting for its session), or a
  // chunk named a group that is not its session (`warning`). Anyone who
  // knows two addresses can make such frames: the host hears of them
  // bounded, as of the sessions' own messages (session/frame_failure_notices.h).
  virtual void tell_unopened_frame(event::MessageDecryptionFailed failure, event::UnopenedRoad road) = 0;
  virtual void warn_of_frame(event::SecurityWarning warning) = 0;
  // The peer's key package advertised sealed rich payloads; custody receipts.
  virtual bool takes_rich_payloads(const std::string& peer) = 0;
  virtual bool advertises_custody_receipts(const std::string& peer) = 0;
  // The peer's key package announced the data version (1 to 7) while this
  // install's data layer is on.
  virtual bool announces_data_version(const std::string& peer, std::uint8_t version) = 0;
  // The peer's key package announced that it signs its delivery
  // acknowledgements: an unsigned one in its name is someone else's.
  virtual bool signs_acknowledgements(const std::string& peer) = 0;

  // --- The peers the host chose (session/chosen_peers.h).
  // The host named the peer in a call that sends to it or sets up its
  // session: a message or a file of its own, a connection request or its
  // acceptance, establish_secure_session.
  virtual void host_chose_peer(const std::string& peer) = 0;
  // Whether it did, in this run or before. Unlike a session, which the
  // libraries make by themselves with any device in reach, a stranger
  // cannot bring this about.
  virtual bool chosen_by_host(const std::string& peer) = 0;

  // --- Group invites: the key package the invitee announced, while live
  // ("No key package available for recipient: " without one); once an
  // invite used it, it is dropped and the invitee is sent a fresh one of ours.
  virtual std::expected<base::Bytes, ProtocolError> invite_key_package(const std::string& peer) = 0;
  virtual void invite_key_package_used(const std::string& peer) = 0;
  // Our key package to the peer now, even when one went out before.
  virtual std::expected<void, ProtocolError> send_fresh_key_package(const std::string& peer) = 0;
  // Our key package to each peer that was never sent one, so that the
  // capabilities they announce in return become known; failures are logged.
  virtual void send_backfill_key_packages(const std::vector<std::string>& peers) = 0;
  // The peer left the known peers: the mark of our key package sent to it
  // goes, so that its next discovery sends a fresh one, not a re-push.
  virtual void forget_key_package_sent(const std::string& peer) = 0;

  // --- The host's verdicts on the session layer's own frames.
  // The peer whose tracked Welcome travels as this message id text.
  virtual std::optional<std::string> welcome_peer_for_message(const std::string& message_id) = 0;
  virtual std::expected<void, ProtocolError> confirm_welcome_sent(const std::string& peer) = 0;
  // The relay could not reach the peer of a tracked Welcome; `stored` when it keeps the frame.
  virtual std::expected<void, ProtocolError> record_welcome_unreachable(const std::string& peer,
                                                                        const std::string& message_id,
                                                                        bool stored) = 0;
  // Any other failure of a tracked Welcome, with its failure code.
  virtual std::expected<void, ProtocolError> record_welcome_send_failure(const std::string& peer,
                                                                         std::optional<std::string> code) = 0;
  // A verdict for a session-control message no outbox holds; true when it was one.
  virtual bool settle_session_control_verdict(const core::MessageId& id,
                                              std::optional<core::TransportType> transport) = 0;
  // The peer could not be reached: its confirmation probes back off.
  virtual void back_off_session_retry(const std::string& peer) = 0;

  // --- The core's lifecycle and receive loop.
  // At start, once the restored queues were flushed and the modules heard
  // of it: the unconfirmed sessions are probed and the Welcome retries run;
  // a failure of those fails the start.
  virtual std::expected<void, ProtocolError> start_sessions() = 0;
  // The confirmation probes that are due; `source` names the caller in logs.
  virtual void process_confirmation_retries(std::string_view source) = 0;
  // MLS initialisation, within the core's own families (after the blocked
  // users, before the outbox), while the manager is not installed yet:
  // the session states, the peers' key packages and capabilities and the
  // Welcome lifecycles back from the stores, each step within the next
  // share of the launch's delete budget; `session_peers` are the MLS
  // store's sessions. The rollback puts the tables back as they were before
  // the call.
  virtual ModuleRestore restore_sessions(const std::vector<std::string>& session_peers,
                                         const std::function<persistence::DeleteBudget()>& next_share) = 0;
};

}  // namespace kestrane::protocol
