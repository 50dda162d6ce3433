/*
 * Passes questions and requests about one-to-one sessions to the sealer, which each method looks
 * up in the module registry on every call instead of keeping the pointer. Without a sealer, yes/no
 * questions answer false, plain notices do nothing, and the remaining methods return an error or
 * hand the event back. The view holds only references, so the configuration and the registry must
 * outlive it.
 */
#include "protocol/sessions_view.h"

#include <string_view>
#include <utility>

#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {

// A missing sealer gives a value of false, not an error, so callers must read the bool inside as
// well as test for failure.
std::expected<bool, ProtocolError> SessionsView::session_ready(const std::string& peer) {
  Sealer* sessions = modules_.sealer();
  if (!sessions) return false;
  return sessions->clear_stale_session_state(peer);
}

ProtocolError SessionsView::kick_session_establishment(const std::string& peer) {
  // Sealing nothing under a session that is not confirmed starts or advances
  // its establishment and names the state it is in.
  Sealer* sessions = modules_.sealer();
  if (!sessions) return ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage);
  auto sealed = sessions->seal_for_recipient(peer, std::string_view(), config_.encryption.require_encryption);
  // The seal's own error names the state reached. If sealing succeeds, the sealed bytes are
  // dropped and the caller still gets a refusal, SessionPending.
  if (!sealed) return sealed.error();
  return ProtocolError::session_not_ready(EstablishmentState::SessionPending);
}

bool SessionsView::has_confirmed_session(const std::string& peer) {
  Sealer* sessions = modules_.sealer();
  return sessions && sessions->session_confirmed(peer);
}

// Nothing here checks that a chunk opened, so call it only after a successful decrypt.
void SessionsView::confirm_session_by_decrypt(const std::string& peer) {
  if (Sealer* sessions = modules_.sealer()) sessions->confirm_session_by_proof(peer, "media_chunk_decrypted");
}

void SessionsView::recover_session_after_desync(const std::string& peer) {
  if (Sealer* sessions = modules_.sealer()) sessions->recover_session_after_desync(peer);
}

std::optional<event::MessageDecryptionFailed> SessionsView::tell_unopened_chunk(
    event::MessageDecryptionFailed failure) {
  Sealer* sessions = modules_.sealer();
  // Tested before the move below, so the caller gets the failure back intact; an empty result
  // means the sealer took it.
  if (!sessions) return failure;
  sessions->tell_unopened_frame(std::move(failure), event::UnopenedRoad::FileChunk);
  return std::nullopt;
}

std::optional<event::SecurityWarning> SessionsView::warn_of_frame(event::SecurityWarning warning) {
  Sealer* sessions = modules_.sealer();
  if (!sessions) return warning;
  sessions->warn_of_frame(std::move(warning));
  return std::nullopt;
}

bool SessionsView::advertises_custody_receipts(const std::string& peer) {
  Sealer* sessions = modules_.sealer();
  return sessions && sessions->advertises_custody_receipts(peer);
}

std::expected<base::Bytes, ProtocolError> SessionsView::invite_key_package(const std::string& peer) {
  if (Sealer* sessions = modules_.sealer()) return sessions->invite_key_package(peer);
  return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::NoKeyPackage, peer));
}

void SessionsView::invite_key_package_used(const std::string& peer) {
  if (Sealer* sessions = modules_.sealer()) sessions->invite_key_package_used(peer);
}

// Unlike the backfill below, which skips silently, a missing sealer is an error here.
std::expected<void, ProtocolError> SessionsView::send_fresh_key_package(const std::string& peer) {
  Sealer* sessions = modules_.sealer();
  if (!sessions) return std::unexpected(ProtocolError::mls_not_initialized());
  return sessions->send_fresh_key_package(peer);
}

void SessionsView::send_backfill_key_packages(const std::vector<std::string>& peers) {
  if (Sealer* sessions = modules_.sealer()) sessions->send_backfill_key_packages(peers);
}

void SessionsView::host_chose_peer(const std::string& peer) {
  if (Sealer* sessions = modules_.sealer()) sessions->host_chose_peer(peer);
}

}  // namespace kestrane::protocol
