#pragma once

// How far each peer's one-to-one session has come: pending or confirmed,
// which events may confirm it, the confirmation with its side effects, the
// re-key rate limit and the confirmation-probe back-off.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/run_clock.h"
#include "persistence/per_peer_records.h"
#include "persistence/session_state_record.h"
#include "protocol_api/error/establishment_state.h"
#include "protocol_api/error/protocol_error.h"
#include "session/peer_table_lru.h"
#include "session/session_surroundings.h"
#include "session/welcome_lifecycles.h"

namespace kestrane::session {

using persistence::SessionState;

namespace reason {
inline constexpr std::string_view kWelcomeReceived = "welcome_received";
inline constexpr std::string_view kDecryptSuccess = "decrypt_success";
inline constexpr std::string_view kConfirmationAck = "confirmation_ack_received";
inline constexpr std::string_view kConfirmationProbe = "confirmation_probe_received";
inline constexpr std::string_view kConfirmationRetry = "confirmation_retry";
inline constexpr std::string_view kSessionCreatedLocal = "session_created_local";
inline constexpr std::string_view kManualSessionCreated = "manual_session_created";
}  // namespace reason

inline constexpr std::size_t kRekeyWindowCapacity = 1'000;
inline constexpr std::int64_t kRekeyWindowMs = 30'000;

class SessionEstablishment {
 public:
  // The retry, probe and re-key waits are kept by `clock`; a key package's
  // expiry is a date, read from `env`'s wall clock.
  SessionEstablishment(const persistence::PersistContext& ctx, base::Env& env, const base::RunClock& clock,
                       SessionSurroundings& around, WelcomeLifecycles& welcomes,
                       const persistence::KeyPackageCache& received_key_packages)
      : ctx_(ctx),
        env_(env),
        clock_(clock),
        around_(around),
        welcomes_(welcomes),
        received_key_packages_(received_key_packages) {}

  std::expected<protocol::EstablishmentState, protocol::ProtocolError> session_status(std::string_view peer);
  std::expected<bool, protocol::ProtocolError> clear_stale_session_state(std::string_view peer);
  std::expected<SessionState, protocol::ProtocolError> begin_pending_session(std::string_view peer,
                                                                             std::string_view reason);
  bool session_confirmation_permitted(std::string_view peer, std::string_view reason) const;
  // True exactly when this call moved the session from Pending to Confirmed.
  std::expected<bool, protocol::ProtocolError> apply_session_confirmation(std::string_view peer,
                                                                          std::string_view reason);
  void delete_both_create_gate(std::string_view peer);
  void forget_confirmation_tracking(std::string_view peer);
  // Everything kept about a peer's session, as after its deletion; storage
  // failures are returned after the in-memory state is gone.
  std::expected<void, protocol::ProtocolError> forget_session(std::string_view peer);

  // Opens a 30 s window; false while one is open.
  bool allow_rekey_attempt(std::string_view peer);
  // Gives a failed re-key its window back.
  void release_rekey_window(std::string_view peer) { rekey_windows_.erase(peer); }

  bool settle_superseded_probe(const core::MessageId& id);
  void back_off_confirmation_probe(std::string_view peer);

  // Tables the probe and retry passes work on.
  bool is_confirmed(std::string_view peer) const { return confirmed_.contains(peer); }
  void mark_confirmed(std::string_view peer) { confirmed_.emplace(peer); }
  void clear_confirmed() {
    confirmed_.clear();
    sealing_sessions_.clear();
  }
  using ConfirmedSet = std::set<std::string, std::less<>>;
  const ConfirmedSet& confirmed_peers() const { return confirmed_; }
  void assign_confirmed(ConfirmedSet peers) {
    confirmed_ = std::move(peers);
    sealing_sessions_.clear();
  }
  // A number for the peer's confirmed session, never handed out twice in a
  // run; 0 while none is confirmed. It changes only when the session goes
  // (deleted, found stale) and a session is confirmed again.
  std::uint64_t sealing_session(std::string_view peer);
  void add_to_both_create_gate(std::string_view peer) { gate_.emplace(peer); }
  bool in_both_create_gate(std::string_view peer) const { return gate_.contains(peer); }
  persistence::BothCreateGate& both_create_gate() { return gate_; }
  const persistence::BothCreateGate& both_create_gate() const { return gate_; }
  // By the run clock (base/run_clock.h).
  std::map<std::string, std::int64_t, std::less<>>& confirmation_retry_due() { return retry_due_; }
  std::map<std::string, std::int64_t, std::less<>>& probe_not_before() { return probe_not_before_; }
  std::map<std::string, std::uint32_t, std::less<>>& probe_attempts() { return probe_attempts_; }
  // Probes sent to the peer since its round of probing began (see
  // confirmation_probes.cpp); none: a round begins with the next.
  std::map<std::string, std::uint32_t, std::less<>>& probe_rounds() { return probe_rounds_; }
  std::map<std::string, core::MessageId, std::less<>>& current_probe_ids() { return current_probe_ids_; }
  std::map<std::string, core::MessageId, std::less<>>& superseded_probe_ids() { return superseded_probe_ids_; }

 private:
  void settle_welcome_on_confirmation(std::string_view peer, std::string_view reason);
  void drop_confirmed(std::string_view peer);

  const persistence::PersistContext& ctx_;
  base::Env& env_;
  const base::RunClock& clock_;
  SessionSurroundings& around_;
  WelcomeLifecycles& welcomes_;
  const persistence::KeyPackageCache& received_key_packages_;

  std::set<std::string, std::less<>> confirmed_;
  // Handed out lazily to confirmed peers, dropped with their confirmation.
  std::map<std::string, std::uint64_t, std::less<>> sealing_sessions_;
  std::uint64_t next_sealing_session_ = 1;
  persistence::BothCreateGate gate_;
  PeerTableLru<std::int64_t> rekey_windows_{kRekeyWindowCapacity};
  std::map<std::string, std::int64_t, std::less<>> retry_due_;
  std::map<std::string, std::int64_t, std::less<>> probe_not_before_;
  std::map<std::string, std::uint32_t, std::less<>> probe_attempts_;
  std::map<std::string, std::uint32_t, std::less<>> probe_rounds_;
  std::map<std::string, core::MessageId, std::less<>> current_probe_ids_;
  std::map<std::string, core::MessageId, std::less<>> superseded_probe_ids_;
};

}  // namespace kestrane::session
