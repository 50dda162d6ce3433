#pragma once

// The session layer as the protocol core holds it: the owners of the
// one-to-one session state, and the host's direct MLS session operations
// with the bookkeeping that keeps that state in step with the MLS manager.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mls/layer_records.h"
#include "mls/mls_manager.h"
#include "session/pending_session_queue.h"
#include "session/session_establishment.h"
#include "session/session_ports.h"
#include "session/welcome_lifecycles.h"

namespace kestrane::session {

inline constexpr std::string_view kRekeyByApplication = "requested by the application";
inline constexpr std::string_view kRekeyAfterDesync = "after epoch desync";

class SessionManager {
 public:
  SessionManager(const persistence::PersistContext& ctx, base::Env& env, SessionPorts& ports,
                 std::uint64_t pending_lifetime_ms)
      : ports_(ports),
        welcomes_(ctx, env),
        establishment_(ctx, env, ports, welcomes_, received_key_packages_),
        pending_(ctx, env, ports, welcomes_, pending_lifetime_ms) {}

  WelcomeLifecycles& welcomes() { return welcomes_; }
  SessionEstablishment& establishment() { return establishment_; }
  PendingSessionQueue& pending() { return pending_; }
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
  // A decryption refused as being of another epoch. The epoch is read from
  // the frame's unauthenticated header: anyone who can deliver a frame can
  // claim one, so this never tears the session down: the receive road only
  // withholds the acknowledgement, and a real reset arrives as the peer's
  // signed key package.
  void handle_epoch_desync(std::string_view peer);

 private:
  bool is_own_session(std::string_view group_id, std::string_view peer) const;

  SessionPorts& ports_;
  persistence::KeyPackageCache received_key_packages_;
  WelcomeLifecycles welcomes_;
  SessionEstablishment establishment_;
  PendingSessionQueue pending_;
};

}  // namespace kestrane::session
