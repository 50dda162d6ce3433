// MLS by hand: one-to-one sessions through the session layer (which keeps
// its bookkeeping), and the key-package pool and parked Welcomes on the
// manager itself.

#include <type_traits>

#include "core/group_id.h"
#include "crypto/secret_bytes.h"
#include "ffi/handle_locks.h"
#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "mls/mls_manager.h"
#include "session/sessions_module.h"

namespace kestrane::ffi {
namespace {

// Turns host-facing session and key-package calls into calls on the MLS code, converting records
// on the way in and results on the way out. Incoming Welcomes and encrypted messages pass a group
// id check in to_mls before a lock is taken. Work on the session manager keeps the inner lock for
// the whole call; work on the MLS manager holds it just long enough to copy a shared pointer, then
// runs under the manager's own lock. Methods whose callers need distinct error kinds lock and map
// by hand, while those returning a plain value fold failures into false or empty.
constexpr std::string_view kSessionMlsManagerSlot = "mls_manager";

// Validation failures become Mls errors carrying the validator's text; both to_mls overloads
// depend on this check.
std::expected<void, FfiError> check_group_id(const std::string& group_id) {
  if (auto valid = core::validate_group_id(group_id); !valid) return std::unexpected(FfiError::mls(valid.error().display()));
  return {};
}

// Exact text only: any other spelling is an application message.
core::MlsMessageType message_type_of(std::string_view text) {
  if (text == "Welcome") return core::MlsMessageType::Welcome;
  if (text == "Commit") return core::MlsMessageType::Commit;
  if (text == "Proposal") return core::MlsMessageType::Proposal;
  // "welcome" in lower case or an empty string ends up here, so an unknown type is passed on as
  // Application and not rejected.
  return core::MlsMessageType::Application;
}

std::string message_type_text(core::MlsMessageType t) {
  switch (t) {
    case core::MlsMessageType::Application: return "Application";
    case core::MlsMessageType::Welcome: return "Welcome";
    case core::MlsMessageType::Commit: return "Commit";
    case core::MlsMessageType::Proposal: return "Proposal";
  }
  // Reached only by a value outside the four enumerators; the switch has no default, so this keeps
  // the function returning a string.
  return "Application";
}

std::expected<mls::EncryptedMessage, FfiError> to_mls(EncryptedMessage m) {
  // The check has to come before the moves below, since group_id is emptied into the new record.
  if (auto ok = check_group_id(m.group_id); !ok) return std::unexpected(std::move(ok.error()));
  return mls::EncryptedMessage{std::move(m.group_id), message_type_of(m.message_type), m.epoch,
                               std::move(m.ciphertext), std::move(m.sender_id), m.timestamp_ms};
}

// No group id check in this direction, so the conversion cannot fail and returns a bare record.
EncryptedMessage from_mls(mls::EncryptedMessage m) {
  return EncryptedMessage{std::move(m.group_id), message_type_text(m.message_type), m.epoch,
                          std::move(m.ciphertext), std::move(m.sender_id), m.timestamp_ms};
}

std::expected<mls::WelcomeMessage, FfiError> to_mls(WelcomeMessage w) {
  if (auto ok = check_group_id(w.group_id); !ok) return std::unexpected(std::move(ok.error()));
  return mls::WelcomeMessage{std::move(w.group_id), std::move(w.welcome_data), std::move(w.inviter_id),
                             std::move(w.group_name), w.timestamp_ms};
}

WelcomeMessage from_mls(mls::WelcomeMessage w) {
  return WelcomeMessage{std::move(w.group_id), std::move(w.welcome_data), std::move(w.inviter_id),
                        std::move(w.group_name), w.timestamp_ms};
}

MlsKeyPackage from_mls(mls::KeyPackageBundle b) {
  return MlsKeyPackage{std::move(b.package_id), std::move(b.user_id), std::move(b.key_package_data),
                       b.created_at_ms,         b.expires_at_ms,      b.synced};
}

GroupDetails from_mls(mls::MlsGroupInfo g) {
  return GroupDetails{std::move(g.group_id), std::move(g.name),     std::move(g.members),
                      g.epoch,               g.is_session,          g.created_at_ms,
                      g.last_activity_ms};
}

// The pointer belongs to the layer. Callers already hold the inner lock when they ask and keep it
// for as long as they use the pointer.
std::expected<session::SessionManager*, FfiError> session_manager(session::SessionsModule* layer) {
  if (!layer) return std::unexpected(FfiError::mls(protocol::ProtocolError::mls_not_initialized().display()));
  return &layer->sessions();
}

}  // namespace

// Runs `call` on the session manager under the inner lock; failures by text.
template <class T, class Call>
static std::expected<T, FfiError> with_sessions(Kestrane& h, Call call) {
  // The guard lives to the end of the function, so looking up the layer, the call and the mapping
  // of its error all happen under one hold of the inner lock.
  auto inner = h.lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto sessions = session_manager(h.session_layer());
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto result = call(**sessions);
  if (!result) return std::unexpected(mls_error_by_text(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    // Naming T matters when it is an optional: the expected then holds a value even if that
    // optional is empty.
    return T(std::move(*result));
  }
}

// Runs `call` on the manager under its own lock, the inner lock let go.
template <bool Write, class Call>
static auto with_manager(Kestrane& h, Call call)
    -> std::expected<typename std::invoke_result_t<Call, mls::MlsManager&>::value_type, FfiError> {
  // mls_manager_handle drops the inner lock as it returns. The shared pointer keeps the lock
  // object alive during the call, and being declared before the guards below it is destroyed after
  // them.
  auto holder = h.mls_manager_handle();
  if (!holder) return std::unexpected(std::move(holder.error()));
  // The guard is a deduced parameter so that one body serves both the read and the write guard.
  auto run = [&](auto& guard) -> std::expected<typename std::invoke_result_t<Call, mls::MlsManager&>::value_type,
                                                FfiError> {
    // Tested before the pointer is read, for readers as well as writers, so a poisoned manager is
    // reported and not called.
    if (guard.was_poisoned()) return std::unexpected(poisoned_error(kSessionMlsManagerSlot));
    mls::MlsManager* manager = guard->get();
    // Differs from a missing holder, which mls_manager_handle reports as MlsNotInitialized: here
    // the holder exists but its pointer is null.
    if (!manager) return std::unexpected(FfiError::mls("MLS manager is not the MLS layer's"));
    auto result = call(*manager);
    // Each failure of the manager becomes an Mls error with its display text, unlike
    // with_sessions, which picks the error from the text.
    if (!result) return std::unexpected(FfiError::mls(result.error().display()));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return {};
    } else {
      return std::move(*result);
    }
  };
  // Write chooses the guard at compile time, and the guard is held until run has returned. A new
  // caller must pick the mode its manager call needs.
  if constexpr (Write) {
    auto guard = (*holder)->write();
    return run(guard);
  } else {
    auto guard = (*holder)->read();
    return run(guard);
  }
}

std::expected<std::shared_ptr<protocol::MlsLock>, FfiError> Kestrane::mls_manager_handle() {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Copied while the inner lock is held; the copy is what lets callers go on after the lock is
  // released.
  std::shared_ptr<protocol::MlsLock> holder = (*inner)->owners().installation.mls_handle();
  if (!holder) return std::unexpected(FfiError(FfiError::Kind::MlsNotInitialized));
  return holder;
}

bool Kestrane::is_mls_initialized() {
  // A bare bool has no room for a lock error, so this takes the recovering lock, which hands back
  // a guard with no result to test.
  auto inner = lock_inner_recovering();
  return inner->owners().installation.has_mls();
}

std::expected<WelcomeMessage, FfiError> Kestrane::mls_create_session(std::string user_id) {
  auto welcome = with_sessions<mls::WelcomeMessage>(*this, [&](session::SessionManager& s) {
    auto created = s.mls_create_session(user_id);
    // Runs only after a successful creation and still under the inner lock. The layer cannot be
    // null here, as with_sessions has already checked it under the same hold.
    if (created) session_layer()->host_chose_peer(user_id);
    return created;
  });
  if (!welcome) return std::unexpected(std::move(welcome.error()));
  return from_mls(std::move(*welcome));
}

std::expected<void, FfiError> Kestrane::mls_delete_session(std::string user_id) {
  return with_sessions<void>(*this, [&](session::SessionManager& s) { return s.mls_delete_session(user_id); });
}

std::expected<GroupDetails, FfiError> Kestrane::mls_join_session(WelcomeMessage welcome) {
  // A malformed group id returns from here without touching the inner lock or the session layer.
  auto record = to_mls(std::move(welcome));
  if (!record) return std::unexpected(std::move(record.error()));
  auto info = with_sessions<mls::MlsGroupInfo>(*this, [&](session::SessionManager& s) { return s.mls_join_session(*record); });
  if (!info) return std::unexpected(std::move(info.error()));
  return from_mls(std::move(*info));
}

std::expected<GroupDetails, FfiError> Kestrane::mls_process_welcome(WelcomeMessage welcome) {
  auto record = to_mls(std::move(welcome));
  if (!record) return std::unexpected(std::move(record.error()));
  auto info =
      with_sessions<mls::MlsGroupInfo>(*this, [&](session::SessionManager& s) { return s.mls_process_welcome(*record); });
  if (!info) return std::unexpected(std::move(info.error()));
  return from_mls(std::move(*info));
}

// Three outcomes for the caller: an error, the decrypted bytes, or success with an empty optional.
std::expected<std::optional<base::Bytes>, FfiError> Kestrane::mls_decrypt(EncryptedMessage encrypted) {
  auto record = to_mls(std::move(encrypted));
  if (!record) return std::unexpected(std::move(record.error()));
  return with_sessions<std::optional<base::Bytes>>(*this,
                                                   [&](session::SessionManager& s) { return s.mls_decrypt(*record); });
}

std::expected<std::optional<base::Bytes>, FfiError> Kestrane::mls_decrypt_from_user(EncryptedMessage encrypted) {
  auto record = to_mls(std::move(encrypted));
  if (!record) return std::unexpected(std::move(record.error()));
  return with_sessions<std::optional<base::Bytes>>(
      *this, [&](session::SessionManager& s) { return s.mls_decrypt_from_user(*record); });
}

std::expected<void, FfiError> Kestrane::mls_import_key_package(std::string user_id, base::Bytes key_package_data) {
  return with_sessions<void>(
      *this, [&](session::SessionManager& s) { return s.mls_import_key_package(user_id, key_package_data); });
}

bool Kestrane::has_pending_key_package(std::string user_id) {
  auto inner = lock_inner();
  // False has several causes: the lock failed, there is no session layer, or no key package is
  // pending.
  if (!inner) return false;
  auto sessions = session_manager(session_layer());
  return sessions && (*sessions)->has_pending_key_package(user_id);
}

// Mapped by variant: a blocked user stays UserBlocked.
std::expected<bool, FfiError> Kestrane::rekey_session(std::string user_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto sessions = session_manager(session_layer());
  // The text error from session_manager is dropped in favour of the MlsNotInitialized kind, in
  // keeping with the mapping by variant.
  if (!sessions) return std::unexpected(FfiError(FfiError::Kind::MlsNotInitialized));
  auto started = (*sessions)->rekey_session(user_id);
  if (!started) return std::unexpected(from_protocol_error(std::move(started.error())));
  return *started;
}

// Mapped by variant: a blocked user, a missing key package and MLS not up
// keep their own kinds.
std::expected<std::optional<WelcomeMessage>, FfiError> Kestrane::establish_secure_session(std::string user_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto* layer = session_layer();
  if (!layer) return std::unexpected(FfiError(FfiError::Kind::MlsNotInitialized));
  // Goes to the layer itself and not to its session manager, so the null check above stands in for
  // session_manager.
  auto welcome = layer->establish_secure_session(user_id);
  if (!welcome) return std::unexpected(from_protocol_error(std::move(welcome.error())));
  // Success without a Welcome to deliver: the expected holds an empty optional, which is not an
  // error.
  if (!*welcome) return std::nullopt;
  return from_mls(std::move(**welcome));
}

std::expected<SessionReadiness, FfiError> Kestrane::get_establishment_state(std::string user_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto sessions = session_manager(session_layer());
  // Without a session layer nothing is known of the peer.
  if (!sessions) return SessionReadiness::NoKeyPackage;
  auto state = (*sessions)->establishment().session_status(user_id);
  if (!state) return std::unexpected(from_protocol_error(std::move(state.error())));
  switch (*state) {
    case protocol::EstablishmentState::NoKeyPackage: return SessionReadiness::NoKeyPackage;
    case protocol::EstablishmentState::HaveKeyPackage: return SessionReadiness::HaveKeyPackage;
    case protocol::EstablishmentState::SessionPending: return SessionReadiness::SessionPending;
    case protocol::EstablishmentState::SessionConfirmed: return SessionReadiness::SessionConfirmed;
  }
  // Only a value outside the four states gets here, and it is reported like a peer with no key
  // package.
  return SessionReadiness::NoKeyPackage;
}

std::expected<EncryptedMessage, FfiError> Kestrane::mls_encrypt_for_user(std::string user_id, base::Bytes plaintext) {
  auto sealed = with_manager<false>(*this, [&](mls::MlsManager& m) { return m.encrypt_for_user(user_id, plaintext); });
  // Comes after the call, which reads plaintext by reference, and before the error check, so the
  // buffer is wiped whether or not encryption succeeded.
  crypto::secure_zero(plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return from_mls(std::move(*sealed));
}

std::expected<void, FfiError> Kestrane::mls_clear_pending_welcome(std::string user_id) {
  return with_manager<false>(*this, [&](mls::MlsManager& m) { return m.clear_pending_welcome(user_id); });
}

std::expected<MlsKeyPackage, FfiError> Kestrane::mls_generate_key_package() {
  auto bundle = with_manager<false>(*this, [](mls::MlsManager& m) { return m.generate_key_package(); });
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return from_mls(std::move(*bundle));
}

std::expected<MlsKeyPackage, FfiError> Kestrane::mls_get_or_create_key_package() {
  auto bundle = with_manager<false>(*this, [](mls::MlsManager& m) { return m.get_or_create_key_package(); });
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return from_mls(std::move(*bundle));
}

std::expected<void, FfiError> Kestrane::mls_mark_key_package_synced(std::string package_id) {
  // The one call here that takes the manager's write guard; the others going through with_manager
  // use the read guard.
  return with_manager<true>(*this, [&](mls::MlsManager& m) { return m.mark_key_package_synced(package_id); });
}

bool Kestrane::mls_has_session(std::string user_id) {
  auto has = with_manager<false>(*this, [&](mls::MlsManager& m) { return m.has_session(user_id); });
  // Errors also give false, so a missing or poisoned manager looks the same as having no session
  // with the user.
  return has && *has;
}

std::vector<std::string> Kestrane::mls_list_sessions() {
  auto peers = with_manager<false>(*this, [](mls::MlsManager& m) { return m.list_session_peers(); });
  // An empty list can mean no sessions or a failed call; the error is discarded.
  return peers ? std::move(*peers) : std::vector<std::string>{};
}

std::optional<WelcomeMessage> Kestrane::mls_get_pending_welcome(std::string user_id) {
  auto parked = with_manager<false>(*this, [&](mls::MlsManager& m) { return m.get_pending_welcome(user_id); });
  // The first test covers a failed call, the second a user with no parked Welcome; both return
  // nullopt.
  if (!parked || !*parked) return std::nullopt;
  return from_mls(std::move(**parked));
}

std::vector<MlsKeyPackage> Kestrane::mls_get_pending_key_packages() {
  auto bundles = with_manager<false>(*this, [](mls::MlsManager& m) { return m.pending_key_packages(); });
  std::vector<MlsKeyPackage> out;
  // A failure gives the same empty vector as having no pending packages.
  if (!bundles) return out;
  out.reserve(bundles->size());
  for (auto& b : *bundles) out.push_back(from_mls(std::move(b)));
  return out;
}

}  // namespace kestrane::ffi
