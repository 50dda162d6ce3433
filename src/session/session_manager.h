#pragma once

// The session layer as the protocol core holds it: the owners of the
// one-to-one session state, and the host's direct MLS session operations
// with the bookkeeping that keeps that state in step with the MLS manager.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_clock.h"
#include "mls/layer_records.h"
#include "persistence/peer_capability_records.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/module.h"
#include "session/key_package_payload.h"
#include "session/peer_capability_table.h"
#include "session/peer_table_lru.h"
#include "mls/mls_manager.h"
#include "delivery/pending_session_queue.h"
#include "session/session_establishment.h"
#include "session/confirmation_code.h"
#include "session/frame_failure_notices.h"
#include "session/session_surroundings.h"
#include "session/unreadable_peers.h"
#include "session/welcome_lifecycles.h"

namespace kestrane::session {

namespace pending_reason = delivery::pending_reason;

inline constexpr std::string_view kRekeyByApplication = "requested by the application";
inline constexpr std::string_view kRekeyAfterDesync = "after epoch desync";
inline constexpr std::string_view kRekeyAfterOutrun = "after the peer's messages outran the receive window";
inline constexpr std::string_view kRekeyAfterUnreadable = "after the peer's messages stopped opening";

// The configuration the session layer reads.
struct SessionSettings {
  bool encryption_enabled = true;
  bool auto_key_exchange = true;
  // Messages wait until the session is confirmed; a new session is "not ready".
  bool queue_when_session_not_ready = true;
  bool enforce_control_freshness = false;
  std::uint32_t max_retries = 5;
  std::uint64_t retry_initial_delay_ms = 1'000;
  std::uint64_t retry_max_delay_ms = 60'000;
  float retry_backoff_multiplier = 2.0f;
  std::uint64_t pending_message_max_lifetime_ms = 86'400'000;
  // What this node speaks, as its key package advertises it.
  bool wire_v1_enabled = false;
  bool envelope_v1_enabled = false;
  bool rich_v1_enabled = false;
  bool data_layer_enabled = false;
  // Failures a resend could cure go unacknowledged.
  bool withhold_ack_on_decrypt_failure = false;

  static SessionSettings from_config(const protocol::ProtocolConfig& config);
};

inline constexpr std::size_t kReceivedKeyPackageCapacity = 1'000;
inline constexpr std::size_t kKeyPackageSentCapacity = 1'000;
inline constexpr std::uint64_t kMaxKeyPackageLifetimeMs = 2'592'000'000;
// Requests of one peer for our key package are answered this far apart at most.
inline constexpr std::int64_t kKeyPackageRequestSpacingMs = 30'000;
inline constexpr std::int64_t kWelcomeConfirmDeadlineInternetSecs = 10;
inline constexpr std::int64_t kWelcomeConfirmDeadlineSecs = 15;
inline constexpr std::int64_t kNoCarrierRecheckSecs = 15;
// A Welcome older than this is no longer re-parked as unreachable.
inline constexpr std::int64_t kUnreachableParkWindowSecs = 1'209'600;
// The re-check of a Welcome parked as unreachable backs off up to this.
inline constexpr std::int64_t kUnreachableParkMaxSecs = 600;
// The furthest ahead a Welcome's expiry is ever set: a park at the longest
// re-check lives twice as long.
inline constexpr std::int64_t kWelcomeLongestLifetimeSecs = 2 * kUnreachableParkMaxSecs;

// When our key package last went to a peer, and how often it was re-pushed.
struct KeyPackageSent {
  std::uint64_t sent_at_ns = 0;
  std::uint32_t repushes = 0;
};

class SessionManager {
 public:
  SessionManager(const persistence::PersistContext& ctx, base::Env& env, SessionSurroundings& around,
                 SessionSettings settings)
      : ctx_(ctx),
        env_(env),
        around_(around),
        settings_(settings),
        run_clock_(env),
        welcomes_(ctx, run_clock_),
        establishment_(ctx, env, run_clock_, around, welcomes_, received_key_packages_) {}
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;
  SessionManager(const persistence::PersistContext& ctx, base::Env& env, SessionSurroundings& around,
                 std::uint64_t pending_lifetime_ms)
      : SessionManager(ctx, env, around, SessionSettings{.pending_message_max_lifetime_ms = pending_lifetime_ms}) {}

  const SessionSettings& settings() const { return settings_; }
  void set_settings(const SessionSettings& s) { settings_ = s; }

  WelcomeLifecycles& welcomes() { return welcomes_; }
  SessionEstablishment& establishment() { return establishment_; }
  persistence::KeyPackageCache& received_key_packages() { return received_key_packages_; }

  // Direct MLS operations with their bookkeeping.
  std::expected<mls::WelcomeMessage, protocol::ProtocolError> mls_create_session(std::string_view peer);
  std::expected<mls::MlsGroupInfo, protocol::ProtocolError> mls_join_session(const mls::WelcomeMessage& welcome);
  std::expected<mls::MlsGroupInfo, protocol::ProtocolError> mls_process_welcome(const mls::WelcomeMessage& welcome);
  std::expected<std::optional<base::Bytes>, protocol::ProtocolError> mls_decrypt(const mls::EncryptedMessage& message);
  std::expected<std::optional<base::Bytes>, protocol::ProtocolError> mls_decrypt_from_user(
      const mls::EncryptedMessage& message);
  std::expected<void, protocol::ProtocolError> mls_import_key_package(std::string_view peer, base::ByteView bytes);
  std::expected<void, protocol::ProtocolError> mls_delete_session(std::string_view peer);
  // True when a re-key started; false while the peer's window is open.
  std::expected<bool, protocol::ProtocolError> rekey_session(std::string_view peer);

  // Confirmation after a Welcome or a decryption, for the sender only when
  // the group is the one-to-one session of the local user and that sender.
  void confirm_session_after_welcome(std::string_view group_id, std::string_view inviter);
  void confirm_session_after_decrypt(std::string_view group_id, std::string_view sender);

  // Re-key: our key package flagged as a reset, then the local session goes.
  std::expected<void, protocol::ProtocolError> triggered_rekey(std::string_view peer, std::string_view reason);
  void delete_stale_local_session(std::string_view peer);
  // A frame of the peer's session was refused as being of another epoch,
  // with recovery on. The epoch is read from a header nothing has
  // authenticated, so the frame is anyone's: the peer is asked at once
  // (unreadable_peers.h), and only its signed answer that it holds another
  // session resets the session and tells the host, as the spacing of starts
  // allows. Unlike an outrun, the local session goes then even when the
  // reset key package cannot be sent: it no longer reads the peer.
  void recover_session_after_desync(std::string_view peer);
  // The peer's signed ack answered a question of ours with `challenge`,
  // proving what its code proves of its session.
  void hear_unreadable_answer(std::string_view peer, const UnreadableChallenge& challenge, SessionProof proof);
  // A sealed frame in the sender's name did not open on `road`, or named a
  // group that is not its session: the host hears of it, bounded
  // (frame_failure_notices.h).
  void tell_decryption_failure(protocol::event::MessageDecryptionFailed failure, protocol::event::UnopenedRoad road);
  void warn_of_frame(protocol::event::SecurityWarning warning);
  // The frame failure notices whose interval is over go to the host.
  void tell_held_frame_notices();
  // A message of the peer's session named a generation further ahead than
  // this side derives. Its sender data opened under the session's secret,
  // so it is the peer's own, and everything it seals from now on lies
  // further still: the session is reset (at most once per re-key window)
  // and the host told; nothing happens when the reset key package cannot
  // be sent.
  void handle_receive_window_outrun(std::string_view peer);
  // A frame of the peer's session with us arrived while this side holds
  // none, after this side reset it: the reset may never have reached the
  // peer, which then seals on under the old session. It is sent again, at
  // most once per re-key window, until a session with the peer is back.
  void repeat_unheard_reset(std::string_view peer, std::string_view group_id);

  // Session creation from the peer's last key package: success, or "Session
  // not ready" while the session waits for its confirmation.
  std::expected<void, protocol::ProtocolError> create_session_from_key_package(std::string_view peer);
  // The host's establishment: refused for a blocked peer; nothing when a
  // session exists; else the session from the peer's key package, its
  // Welcome sent, and our own key package after it. "Session not ready"
  // without a usable key package.
  std::expected<std::optional<mls::WelcomeMessage>, protocol::ProtocolError> establish_secure_session(
      std::string_view peer);
  // Imports the peer's key package; one outside its validity window warns
  // the host once, and is dropped when its window has closed.
  std::expected<void, protocol::ProtocolError> import_peer_key_package(std::string_view peer, base::ByteView bytes);
  // Writes the Welcome into a signed control message and starts its
  // lifecycle, which carries it from then on.
  std::expected<void, protocol::ProtocolError> record_session_welcome(std::string_view peer,
                                                                     const mls::WelcomeMessage& welcome);
  // One hand-off of the peer's Welcome; true when it was already Sent. A
  // Welcome whose session is gone is dropped, not sent: nobody could read
  // the session the peer would join.
  std::expected<bool, protocol::ProtocolError> attempt_welcome_send(std::string_view peer, std::string_view reason);
  std::expected<bool, protocol::ProtocolError> handle_welcome_send_failure(std::string_view peer,
                                                                          core::TransportErrorCode code,
                                                                          std::optional<std::string> text,
                                                                          bool no_carrier, std::string_view reason);
  std::expected<void, protocol::ProtocolError> park_welcome_without_carrier(std::string_view peer,
                                                                           core::TransportErrorCode code,
                                                                           std::optional<std::string> text,
                                                                           std::int64_t interval_secs);
  std::uint64_t welcome_retry_delay_ms(std::uint32_t attempt) const;
  // The furthest ahead a Welcome's next retry is ever set, in seconds.
  std::int64_t longest_welcome_retry_secs() const;
  // The host's verdicts on a Welcome it pulled. Confirmed: the Welcome is
  // Sent and a probe follows, unless an unreachable verdict parked it or it
  // is settled already.
  std::expected<void, protocol::ProtocolError> confirm_welcome_sent(std::string_view peer);
  // Recipient unreachable: the attempt is refunded and the Welcome parked
  // on a re-check that backs off per park. A held verdict for a Welcome
  // already failed (`stored`) is not counted twice.
  std::expected<void, protocol::ProtocolError> record_welcome_unreachable(std::string_view peer,
                                                                         std::string_view message_id, bool stored);
  std::expected<void, protocol::ProtocolError> park_unreachable_welcome(std::string_view peer,
                                                                       std::optional<std::string> reason);
  // A verdict for a superseded probe, which has left the outbox: the peer's
  // probes back off; the peer, or nothing when the id is no such probe.
  std::optional<std::string> settle_session_control_verdict(const core::MessageId& id);
  // Time-outs of unanswered sends, then retries of failed or parked
  // Welcomes, at most 20 of each per pass.
  std::expected<void, protocol::ProtocolError> process_welcome_retries();
  // Peers whose Welcome was created within 14 days and is not confirmed.
  std::vector<std::string> recent_unconfirmed_welcome_peers() const;
  bool has_pending_key_package(std::string_view peer) const { return received_key_packages_.contains(peer); }
  // A group invite takes the peer's announced key package while it is live;
  // once the invite used it, it is dropped and a fresh one of ours goes out.
  std::expected<base::Bytes, protocol::ProtocolError> invite_key_package(std::string_view peer);
  void invite_key_package_used(std::string_view peer);

  // Our key package from the push pool, signed and sent to the peer; with
  // `wants_key_package` it asks the peer for one of its own back.
  std::expected<void, protocol::ProtocolError> send_key_package(std::string_view peer, bool session_reset,
                                                                bool wants_key_package = false);
  // A key package to each peer that has none from us on record; a peer it
  // could not reach is tried again the next time.
  void send_backfill_key_packages(const std::vector<std::string>& peers);
  KeyPackagePayload build_key_package_payload(const mls::KeyPackageBundle& bundle, bool session_reset) const;

  // A Welcome the sender made for a session from our key package.
  void handle_session_welcome(std::string_view sender, std::string_view payload);
  // A message of the peer decrypted under its session.
  void confirm_session_by_decrypt(std::string_view peer, std::string_view group_id);

  // The send road: the sealed content under the recipient's confirmed
  // session, or "Session not ready" with its state; with encryption not
  // required a missing session is created from the key package first.
  std::expected<std::string, protocol::ProtocolError> seal_for_recipient(std::string_view recipient,
                                                                         std::string_view plaintext,
                                                                         bool require_encryption);
  // Queues a message until the recipient's session confirms, after kicking
  // its establishment when asked.
  std::expected<core::MessageId, protocol::ProtocolError> queue_pending_session_message(
      std::string_view recipient, core::PendingMessage message, std::string_view reason, bool kick_establishment);

  // Confirmation probes: the plaintext "__MLS_CONFIRM_PROBE__" to a peer
  // whose session is not confirmed, with the code of our session after it
  // (confirmation_code.h), at most one per 5 s and fewer as they go
  // unanswered, eight to a round; the retry pass of failed confirmations,
  // rate limited to one per 2 s; the encrypted confirm to a Welcome's owner;
  // the key-package re-push with its back-off.
  void send_confirmation_probe(std::string_view peer, std::string_view source);
  // Something new of the peer (it showed itself, a Welcome of ours left for
  // it, a message waits for it): its probes start over.
  void start_probe_round(std::string_view peer);
  void scan_confirmation_probes(std::string_view source);
  void process_confirmation_retries(std::string_view source);
  void send_proactive_session_confirm(std::string_view peer);
  void repush_key_package(std::string_view peer);
  // The peer's probe or ack proved a session with us that is not ours: both
  // sides made one at once and a Welcome was lost, or one started over.
  // The tie-break keeps the session of the side with the smaller id; when
  // that is ours and not confirmed, our Welcome goes again (a new message,
  // under the presence back-off), so that the peer gives way and joins it.
  // The side that gives way waits for the peer's Welcome: its own probes
  // and acks show the peer the same.
  void settle_crossed_session(std::string_view peer);
  // A recipient whose messages wait for a session but who was never sent
  // our key package (one beyond the neighbours, whom discovery does not
  // reach) is sent one, so that its session can start at all.
  void start_key_exchange(std::string_view peer);
  // Our key package went to a recipient with waiting messages as many times
  // as retries allow (the first push and the re-pushes), the last one's
  // back-off is over, and no session came of it: its messages fail.
  bool key_exchange_spent(std::string_view peer) const;
  void give_up_key_exchange(std::string_view peer);

  // A neighbour showed itself: an unconfirmed Welcome is re-armed and the
  // key-package exchange started or re-pushed.
  void handle_neighbor_discovered(std::string_view peer);
  // The peer showed itself (a neighbour again, or its key package came in)
  // while the Welcome of the session we made for it had run out: the same
  // Welcome gets a fresh lifecycle and one attempt now. It is joinable
  // while the peer holds the key package it was made from; a peer that
  // joined already answers it with its confirmation. With `new_message`
  // it travels in a newly signed message: relays drop a frame whose id
  // they carried within their seen window, and the hand-offs of the
  // rebuilt lifecycle count from the first again.
  void rearm_expired_welcome(std::string_view peer, std::string_view reason, bool new_message);
  // Unblocked: the peer's session, key package and capability announcements
  // go, with their records; our key package is sent again (as a reset) when
  // the peer is known and the exchange is on (unblock_reset.cpp).
  void reset_after_unblock(std::string_view peer, bool known_peer);
  // Host-reported presence, the session half: whether the peer's Welcome
  // re-handling is held back by its presence back-off; the re-send of a
  // Welcome that left but was never confirmed, with the back-off bump; the
  // reset of the probe back-off; and the parking of a pending Welcome when
  // the peer went offline and no mesh link could carry it.
  bool welcome_presence_held_back(std::string_view peer);
  void resend_unconfirmed_welcome_on_presence(std::string_view peer);
  // The same re-send and bump for another sign of the peer (`why`), in a
  // newly signed message with `new_message` (as rearm_expired_welcome).
  void resend_unconfirmed_welcome(std::string_view peer, std::string_view why, bool new_message);
  // The peer shows that it lacks the session we made for it: the Welcome is
  // rebuilt when it ran out, or sent again in a new message when the link
  // took it `quiet_secs` or more ago and the presence back-off lets it.
  void resend_welcome_the_peer_lacks(std::string_view peer, std::string_view why, std::int64_t quiet_secs);
  void reset_probe_backoff(std::string_view peer);
  void park_welcome_on_offline(std::string_view peer, bool mesh_link_available);

  // A one-to-one message after the "__MLS_ENC__" marker.
  protocol::DispatchOutcome handle_encrypted_message(std::string_view sender, std::string_view payload,
                                                  const core::Message& message,
                                                  std::optional<core::TransportType> received_via);

  // A key package received in a control message from `sender`; one that
  // asks for ours back is answered (answer_key_package_request).
  void handle_key_package(std::string_view sender, std::string_view payload, bool is_signed, bool age_established,
                          std::int64_t frame_time_ms);
  PeerTableLru<KeyPackageSent>& key_package_sent_at() { return key_package_sent_at_; }
  std::optional<std::int64_t> welcome_presence_next_allowed_ms(std::string_view peer) const {
    auto it = welcome_presence_backoff_.find(peer);
    return it == welcome_presence_backoff_.end() ? std::nullopt : std::optional(it->second.next_allowed_ms);
  }
  // Peers that announced signatures covering the timestamp.
  bool is_ctrl_v2_peer(std::string_view peer) const { return announced(peer, &PeerAnnouncement::ctrl_v2); }
  // Peers that announced they sign their delivery acknowledgements; a
  // session peer's announcement stays while the session does.
  bool signs_acknowledgements(std::string_view peer) const { return announced(peer, &PeerAnnouncement::signs_acks); }
  // Peers whose key package advertised what this node also speaks: sealed
  // rich payloads, and the binary sealed envelope.
  bool takes_rich_payloads(std::string_view peer) const { return announced(peer, &PeerAnnouncement::rich_v1); }
  bool takes_sealed_envelope(std::string_view peer) const { return announced(peer, &PeerAnnouncement::env_v1); }
  // The data versions (1 to 7) the peer's key package announced while the
  // data layer is on. Version 7 is the custody entry: a frame of theirs we
  // take into custody is answered with a receipt.
  bool announces_data_version(std::string_view peer, std::uint8_t version) const;
  bool advertises_custody_receipts(std::string_view peer) const {
    return announces_data_version(peer, kCustodyDataVersion);
  }
  static constexpr std::uint8_t kCustodyDataVersion = 7;
  // The tables the start-up restore fills, as they are, and put back when
  // MLS initialisation fails.
  struct RestoredTables {
    persistence::KeyPackageCache received_key_packages;
    PeerCapabilityTable capabilities{kPeerCapabilityCapacity};
    WelcomeLifecycles::Table welcomes;
    SessionEstablishment::ConfirmedSet confirmed;
    persistence::BothCreateGate both_create_gate;
  };
  RestoredTables restored_tables() const;
  void assign_restored_tables(RestoredTables tables);
  // A peer's stored capabilities taken back into the sets at start-up;
  // `session_peer` when the peer holds a stored session.
  void restore_peer_capability_sets(std::string_view peer, const persistence::PeerCapabilities& caps,
                                    bool session_peer);

 private:
  enum class CreationOutcome : std::uint8_t { Existed, NoKeyPackage, Expired, Created };
  struct Creation {
    CreationOutcome outcome = CreationOutcome::Existed;
    std::optional<mls::WelcomeMessage> welcome;
    bool welcome_sent = false;
  };
  // The one establishment body: the session, its Welcome's lifecycle, the
  // pending state, the first hand-off, then the key package consumed; a
  // Welcome that cannot be recorded or handed on rolls it all back. The
  // session's MLS records are written only once the lifecycle is: a process
  // ended in between leaves no session that nobody can join.
  std::expected<Creation, protocol::ProtocolError> create_session_body(std::string_view peer);
  std::expected<void, protocol::ProtocolError> not_ready(std::string_view peer);
  bool is_own_session(std::string_view group_id, std::string_view peer) const;
  bool session_reset_permitted(std::string_view sender, const KeyPackagePayload& payload, bool is_signed,
                               bool age_established);
  // True when a session was there and is gone.
  bool carry_out_session_reset(std::string_view sender);
  // The one road of a reset this side decides on: within the re-key
  // window, our key package flagged as a reset, the local session gone and
  // the host warned. When the key package cannot be sent the session stays
  // and the window is given back, unless `drop_unheard` drops it anyway.
  // True when the session was reset.
  bool reset_session(std::string_view peer, std::string_view reason, std::string_view warning, bool drop_unheard);
  // The peer asked for a key package of ours: sent while a session with it
  // is held, at most once per kKeyPackageRequestSpacingMs.
  void answer_key_package_request(std::string_view sender);
  // A message of the peer's session did not open: a pair whose messages
  // have stopped opening asks the peer, and starts again on its word,
  // spaced (unreadable_peers.h).
  void note_unreadable_message(std::string_view peer, UnreadableCause cause);
  // Whether the spacing of the peer's starts is known (read from disk once).
  bool know_restart_spacing(std::string_view peer, std::int64_t now_ms);
  void ask_unreadable_peer(std::string_view peer, UnreadableCause cause, std::int64_t now_ms);
  // Sealed outbox messages or queued ones wait for the peer's next session.
  bool messages_wait_for_session(std::string_view peer);
  void store_received_key_package(std::string_view sender, const KeyPackagePayload& payload);
  void store_peer_capabilities(std::string_view sender, const KeyPackagePayload& payload, bool is_signed);
  // What the version lists say of the peer, as far as this node speaks it
  // too (peer_announcements.cpp).
  PeerAnnouncement announcement_of(const base::Bytes& ctrl_versions, const base::Bytes& rich_versions,
                                   const base::Bytes& env_versions, const base::Bytes& data_versions) const;
  bool announced(std::string_view peer, bool PeerAnnouncement::*what) const {
    const PeerAnnouncement* said = capabilities_.find(peer);
    return said != nullptr && said->*what;
  }
  // Asked of a peer whose announcement a full table would drop.
  PeerCapabilityTable::HoldsSession session_check();
  // Undoes a session created from a key package whose Welcome never left.
  void roll_back_created_session(std::string_view peer);
  void emit(protocol::ProtocolEvent event) { around_.deliver_event(std::move(event)); }
  void retire_current_probe(std::string_view peer);

  const persistence::PersistContext& ctx_;
  base::Env& env_;
  SessionSurroundings& around_;
  SessionSettings settings_;
  persistence::KeyPackageCache received_key_packages_;
  PeerTableLru<KeyPackageSent> key_package_sent_at_{kKeyPackageSentCapacity};
  // Peers whose session this side reset, until a session with them is back.
  PeerTableLru<bool> resets_sent_{kKeyPackageSentCapacity};
  PeerCapabilityTable capabilities_{kPeerCapabilityCapacity};
  std::optional<std::uint64_t> last_confirmation_retry_pass_ns_;
  struct PresenceBackoff {
    std::int64_t next_allowed_ms = 0;
    std::uint32_t count = 0;
  };
  std::map<std::string, PresenceBackoff, std::less<>> welcome_presence_backoff_;
  UnreadablePeers unreadable_;
  FrameFailureNotices frame_notices_;
  // When a request of the peer's for our key package was last answered (run clock).
  PeerTableLru<std::int64_t> key_package_requests_answered_{kKeyPackageSentCapacity};
  // The session layer's waits within the run; what it stores keeps a wall
  // time, re-anchored at the restore.
  base::RunClock run_clock_;
  WelcomeLifecycles welcomes_;
  SessionEstablishment establishment_;
};

}  // namespace kestrane::session
