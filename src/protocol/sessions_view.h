#pragma once

// The one-to-one sessions as other modules ask for them: whether a peer's
// session is ready, starting or advancing its establishment, what a sealed
// message that opened (or was of another epoch) says of it, and the key
// packages invites use. Over the module registry's sealer; without one no
// session is ever ready and nothing is sent. Runs under the handle's inner
// lock.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::protocol {

class ModuleRegistry;

class SessionsView {
 public:
  SessionsView(const ProtocolConfig& config, const ModuleRegistry& modules) : config_(config), modules_(modules) {}
  SessionsView(const SessionsView&) = delete;
  SessionsView& operator=(const SessionsView&) = delete;

  // The one-to-one session with the peer is confirmed (stale state cleared on the way).
  std::expected<bool, ProtocolError> session_ready(const std::string& peer);
  // Starts or advances establishment; the "Session not ready" refusal naming its state.
  ProtocolError kick_session_establishment(const std::string& peer);
  // The peer has a confirmed one-to-one session.
  bool has_confirmed_session(const std::string& peer);
  // A sealed message from the peer opened: its session may now be confirmed.
  void confirm_session_by_decrypt(const std::string& peer);
  // A sealed message from the peer was of another epoch: its session is reset.
  void recover_session_after_desync(const std::string& peer);
  // A sealed chunk in the peer's name did not open, or named a group that is
  // not its session: the sessions tell the host, bounded. Without a sealer
  // it is handed back, for the caller to raise.
  std::optional<event::MessageDecryptionFailed> tell_unopened_chunk(event::MessageDecryptionFailed failure);
  std::optional<event::SecurityWarning> warn_of_frame(event::SecurityWarning warning);
  // The peer's capability record advertises custody receipts.
  bool advertises_custody_receipts(const std::string& peer);
  // The key package the invitee announced, while live; once an invite used
  // it, `invite_key_package_used` drops it and sends the invitee ours.
  std::expected<base::Bytes, ProtocolError> invite_key_package(const std::string& peer);
  void invite_key_package_used(const std::string& peer);
  // A Welcome took us into a group: the inviter gets a fresh key package
  // of ours at once, so that it can invite us again elsewhere.
  std::expected<void, ProtocolError> send_fresh_key_package(const std::string& peer);
  // Our key package to each of the peers that was never sent one, so that
  // their capabilities become known.
  void send_backfill_key_packages(const std::vector<std::string>& peers);
  // The host named the peer in a call that sends to it (protocol_api/sealer.h).
  void host_chose_peer(const std::string& peer);

 private:
  const ProtocolConfig& config_;
  const ModuleRegistry& modules_;
};

}  // namespace kestrane::protocol
