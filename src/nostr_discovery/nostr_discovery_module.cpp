/*
 * Connects the discovery owners (resolutions_, claim_, slots_) to the core's views and the Nostr
 * transport, and restores and persists the install's signing secret and receive watermark. The
 * owners reach the core through lambdas made in the constructor, which work only while a Scope is
 * open, so an entry point that needs them opens one before calling in. The transport is attached
 * after construction; until then the restore and watermark calls return without effect. persist_
 * is refilled by each Scope and shared by address with the claim and the slots, while marks_
 * remembers the watermark last known to be stored.
 */
#include "nostr_discovery/nostr_discovery_module.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "mls/mls_manager.h"
#include "persistence/read_gate.h"
#include "protocol/module_context.h"

namespace kestrane::nostr_discovery {
namespace {

constexpr const char* kModuleStorageTarget = "kestrane::protocol::storage";
// One id serves both the signing secret and the watermark; the key type tells the two records
// apart.
constexpr std::string_view kModuleCurrentKeyId = "current";

// Used for reading only: writes go through persist_nostr_watermark, which is not given this key
// type, so both must name the same record.
constexpr std::string_view kModuleWatermarkKeyType = "nostr_watermark";

// The shared answer when a callback could not reach the MLS manager, whether no call was open or
// with_mls did not run its function.
mls::MlsResult<void> mls_missing() { return std::unexpected(mls::MlsError::not_initialized()); }

}  // namespace

NostrViews NostrViews::from(protocol::ModuleContext& context) {
  // Filled by position, so the order here must follow the member order of NostrViews.
  return {context.sending(), context.session_queue(), context.peer_facts(), context.sessions(),
          context.inbound(), context.events(),        context.storage()};
}

// Fetches the persistence context anew for each call, so storage that became available since the
// last call is picked up.
NostrDiscoveryModule::Scope::Scope(NostrDiscoveryModule& owner) : owner_(owner) {
  owner_.in_call_ = true;
  owner_.persist_ = owner_.views_.storage.persist_context();
  owner_.persist_.secure_store = owner_.views_.storage.secure_store();
}

// Scopes must not nest: the inner one's exit would clear the flag and the record key while the
// outer call still relies on them. Clearing the key here limits its stay in persist_ to the length
// of a call.
NostrDiscoveryModule::Scope::~Scope() {
  owner_.in_call_ = false;
  owner_.persist_.clear_record_key();
}

// The lambdas capture `this` and read transport_ when they run, so a transport attached later is
// seen, but the module must stay at one address. config_ is kept as a reference and must outlive
// the module. persist_ is declared before the owners, so it already exists when its address is
// handed to them.
NostrDiscoveryModule::NostrDiscoveryModule(std::shared_ptr<base::Env> env, const protocol::ProtocolConfig& config,
                                           NostrViews views)
    : env_(std::move(env)), config_(config), views_(views),
      resolutions_(
          env_, [this] { return transport_; }, [this] { return in_call_ && views_.sending.running(); },
          [this](protocol::ProtocolEvent e) {
            // An event raised outside a call is dropped, not queued.
            if (in_call_) views_.events.emit(std::move(e));
          }),
      claim_(
          env_, [this] { return transport_; },
          [this]() -> std::optional<std::string> {
            if (!in_call_) return std::nullopt;
            return config_.user_id;
          },
          DiscoveryIdentity{
              [this]() -> std::optional<std::string> {
                if (!in_call_) return std::nullopt;
                return views_.peer_facts.local_user_id();
              },
              [this]() -> mls::MlsResult<base::Bytes> {
                // The optional carries the result out of the with_mls function. If it is still
                // empty afterwards, that function never ran, which is reported as not initialised;
                // an error from the manager itself passes through unchanged.
                std::optional<mls::MlsResult<base::Bytes>> key;
                if (in_call_) (void)views_.storage.with_mls([&](mls::MlsManager& m) { key.emplace(m.identity_public_key()); });
                if (!key) return std::unexpected(mls_missing().error());
                return std::move(*key);
              },
              [this](base::ByteView data) -> mls::MlsResult<base::Bytes> {
                std::optional<mls::MlsResult<base::Bytes>> sig;
                if (in_call_) (void)views_.storage.with_mls([&](mls::MlsManager& m) { sig.emplace(m.sign(data)); });
                if (!sig) return std::unexpected(mls_missing().error());
                return std::move(*sig);
              }},
          &persist_),
      slots_(
          env_, [this] { return transport_; },
          SlotKeyPackages{
              [this](std::string_view id) -> mls::MlsResult<std::optional<mls::KeyPackageBundle>> {
                std::optional<mls::MlsResult<std::optional<mls::KeyPackageBundle>>> live;
                if (in_call_) (void)views_.storage.with_mls([&](mls::MlsManager& m) { live.emplace(m.live_key_package(id)); });
                if (!live) return std::unexpected(mls_missing().error());
                return std::move(*live);
              },
              [this]() -> mls::MlsResult<mls::KeyPackageBundle> {
                std::optional<mls::MlsResult<mls::KeyPackageBundle>> minted;
                if (in_call_)
                  (void)views_.storage.with_mls([&](mls::MlsManager& m) { minted.emplace(m.generate_publication_key_package()); });
                if (!minted) return std::unexpected(mls_missing().error());
                return std::move(*minted);
              },
              [this](std::string_view id) -> mls::MlsResult<void> {
                std::optional<mls::MlsResult<void>> back;
                if (in_call_) (void)views_.storage.with_mls([&](mls::MlsManager& m) { back.emplace(m.reclaim_key_package(id)); });
                if (!back) return mls_missing();
                return *back;
              },
              [this](const mls::KeyPackageBundle& bundle) -> std::expected<core::Message, std::string> {
                // Both parts arrive after construction, the builder and the transport, so either
                // may still be absent when a slot asks for its message.
                if (!in_call_ || !transport_ || !publication_message_)
                  return std::unexpected(std::string("Nostr publication is not wired"));
                return publication_message_(views_.sending, views_.peer_facts, bundle, transport_->public_key_hex());
              }},
          [this] { return in_call_ ? views_.peer_facts.local_user_id() : std::string(); },
          [this](protocol::ProtocolEvent e) {
            if (in_call_) views_.events.emit(std::move(e));
          },
          &persist_) {}

NostrDiscoveryModule::~NostrDiscoveryModule() = default;

protocol::DispatchOutcome NostrDiscoveryModule::receive(const protocol::Inbound&) {
  return protocol::DispatchOutcome::not_control();
}

std::expected<void, protocol::ProtocolError> NostrDiscoveryModule::tick() {
  Scope scope(*this);
  // Cold contact: a peer known only by its address, with messages waiting
  // for its session, is looked up by its published key packages (the
  // transport asks at most once per 300 s per peer).
  if (transport_ && transport_->cold_contact_enabled())
    for (const std::string& peer : views_.session_queue.peers_awaiting_session())
      if (!views_.peer_facts.is_blocked(peer)) transport_->request_key_package_lookup(peer);
  slots_.maintain_key_package_slots();
  claim_.maintain_discovery_claim();
  resolutions_.expire_username_lookups();
  return {};
}

// The rollback captures `this`, so the module must outlive the returned value. It opens no Scope
// of its own, so the owners' gated callbacks give their closed answers unless another call is open
// when it runs.
protocol::ModuleRestore NostrDiscoveryModule::restore(persistence::DeleteBudget&) {
  Scope scope(*this);
  slots_.restore_key_package_slots();
  claim_.restore();
  return {[this] {
            slots_.roll_back_restore();
            claim_.roll_back_restore();
          },
          {}};
}

void NostrDiscoveryModule::peer_edge(protocol::PeerEdge edge, const std::string& peer) {
  // Only a confirmation acts here, and it only sets the mark; other edges leave an earlier mark in
  // place.
  if (edge == protocol::PeerEdge::Confirmed && transport_) transport_->set_peer_holds_session(peer, true);
}

// ---------------------------------------------------------------- restore

void NostrDiscoveryModule::restore_session_marks() {
  if (!transport_) return;
  for (const std::string& peer : transport_->peer_key_users())
    if (views_.sessions.has_confirmed_session(peer)) transport_->set_peer_holds_session(peer, true);
}

void NostrDiscoveryModule::restore_nostr_state() {
  restore_nostr_signing_secret();
  restore_nostr_watermark();
}

// Takes the secret from the first source that has one: the stored record, a secret left over from
// an earlier failed store, or fresh random bytes. It is settled once it is both stored and
// installed; until then each call tries again, and afterwards a call does nothing. No Scope is
// needed because the secure store is reached directly through the views.
void NostrDiscoveryModule::restore_nostr_signing_secret() {
  protocol::MlsStorage* store = views_.storage.secure_store();
  if (secret_settled_ || store == nullptr || !transport_) return;
  std::optional<crypto::SecretBytes> secret;
  bool persisted = false;
  auto loaded = store->load(kNostrSigningSecretKeyType, kModuleCurrentKeyId);
  // A failed read is not the same as an absent record. Going on to generate a secret here could
  // overwrite one that still exists, and change the install's Nostr identity for good.
  if (!loaded) {
    KLOG_WARN(kModuleStorageTarget, "Failed to load Nostr signing secret; keeping ephemeral key",
              {"error", loaded.error().display()});
    return;
  }
  if (*loaded && (*loaded)->size() == kNostrSigningSecretBytes) {
    // The stored secret wins over one held in memory from a failed store.
    pending_secret_.reset();
    secret.emplace(base::ByteView(**loaded));
    // Wiped once the secret has been taken from it, so that the plain buffer does not leave the
    // key behind in freed memory.
    crypto::secure_zero(**loaded);
    KLOG_DEBUG(kModuleStorageTarget, "Restored persistent Nostr signing secret from storage");
    persisted = true;
  } else {
    // A record of any other length, say 31 bytes, is wiped and then replaced by the store call
    // below.
    if (*loaded) {
      crypto::secure_zero(**loaded);
      KLOG_WARN(kModuleStorageTarget, "Persisted Nostr signing secret had unexpected length; regenerating");
    }
    // Reusing the held secret keeps the same Nostr identity across retries; a new one each time
    // would change the public key while peers may already know the old one.
    if (pending_secret_) {
      secret = std::move(*pending_secret_);
      // A moved-from optional still counts as holding a value, so it has to be reset explicitly.
      pending_secret_.reset();
    } else {
      secret.emplace(kNostrSigningSecretBytes);
      env_->random_bytes(secret->span());
    }
    // A failed store does not stop the install below: the secret is still used for this session
    // and kept for the next attempt.
    if (auto stored = store->store(kNostrSigningSecretKeyType, kModuleCurrentKeyId, secret->view()); stored) {
      KLOG_INFO(kModuleStorageTarget, "Generated and persisted per-install Nostr signing secret");
      persisted = true;
    } else {
      KLOG_WARN(kModuleStorageTarget, "Failed to persist Nostr signing secret; Nostr identity is session-local",
                {"error", stored.error().display()});
    }
  }
  bool installed = true;
  if (auto done = transport_->install_signing_key(secret->view()); !done) {
    installed = false;
    KLOG_WARN(kModuleStorageTarget, "Failed to install Nostr signing key; keeping ephemeral key",
              {"error", done.error().display()});
  }
  // A persisted secret can be loaded again, so the copy in memory is cleared even if the install
  // failed; secret_settled_ then stays false and the next call reloads it. A secret that was not
  // persisted exists only here and must be kept.
  if (persisted) {
    secret->clear();
    secret_settled_ = installed;
  } else {
    pending_secret_ = std::move(secret);
  }
}

void NostrDiscoveryModule::restore_nostr_watermark() {
  // Fills persist_, including the state_store tested on the next line.
  Scope scope(*this);
  if (persist_.state_store == nullptr || !transport_) return;
  auto loaded = persistence::load_protocol_state_record(persist_, *persist_.state_store, kModuleWatermarkKeyType,
                                                        kModuleCurrentKeyId, nullptr);
  if (!loaded) {
    KLOG_WARN(kModuleStorageTarget,
              "Failed to read the Nostr receive watermark; this launch falls back to the first-run backfill window",
              {"error", loaded.error().display()});
    return;
  }
  const auto* found = std::get_if<persistence::ReadFound>(&*loaded);
  // No record is the normal first run, so it passes without a warning and the next rise of the
  // watermark is written at once.
  if (!found) return;
  if (found->value.size() != 8) {
    KLOG_WARN(kModuleStorageTarget, "Corrupted Nostr receive watermark in storage (expected 8 bytes), starting fresh",
              {"len", std::to_string(found->value.size())});
    return;
  }
  std::uint64_t stored = 0;
  // Least significant byte first: the bytes 2C 01 followed by six zeros give 44 + 256 = 300.
  for (std::size_t i = 0; i < 8; ++i) stored |= static_cast<std::uint64_t>(found->value[i]) << (8 * i);
  // Stored unsigned; a value past the signed range is no time the transport takes.
  if (stored <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    transport_->advance_receive_watermark(static_cast<std::int64_t>(stored));
  // The live mark is read back to learn whether the transport took the value. At or past the
  // stored value means that it did, or that it was already further on; below it, or none, means
  // that it refused.
  const std::optional<std::uint64_t> live = transport_->receive_watermark();
  const std::string live_text = live ? std::to_string(*live) : std::string("none");
  if (live && *live >= stored) {
    // Records what is on disk, not the live mark, so the stride is measured from the right point.
    // With 5000 stored and 5200 live, the next write comes once the live mark reaches 5300.
    marks_.persisted_nostr_watermark = stored;
    KLOG_DEBUG(kModuleStorageTarget, "Restored Nostr receive watermark from storage",
               {"watermark", std::to_string(stored)}, {"live", live_text});
  } else {
    // Keeping the refused value as the mark would block every periodic write until the live mark
    // passed it. With no mark, the next rise is written and replaces the record.
    marks_.persisted_nostr_watermark.reset();
    KLOG_WARN(kModuleStorageTarget,
              "Refused a future-dated Nostr receive watermark from storage; keeping the live mark and rewriting on the "
              "next accepted event",
              {"watermark", std::to_string(stored)}, {"live", live_text});
  }
}

// ---------------------------------------------------------------- feed

void NostrDiscoveryModule::advance_nostr_watermark(std::int64_t created_at) {
  if (!transport_ || !transport_->advance_receive_watermark(created_at)) return;
  const std::optional<std::uint64_t> live = transport_->receive_watermark();
  if (!live) return;
  const std::optional<std::uint64_t>& stored = marks_.persisted_nostr_watermark;
  // The first comparison also protects the unsigned subtraction from wrapping. With 1000 stored, a
  // live mark of 1299 is skipped and 1300 is written.
  if (stored && (*live <= *stored || *live - *stored < kWatermarkPersistStrideSeconds)) return;
  // Opened only when a write is due, so an event within the stride does not fetch the persistence
  // context.
  Scope scope(*this);
  persistence::persist_nostr_watermark(persist_, marks_, *live);
}

void NostrDiscoveryModule::flush_watermark() {
  if (!transport_) return;
  const std::optional<std::uint64_t> live = transport_->receive_watermark();
  // No stride applies here, so progress of less than 300 s is saved too. An absent mark differs
  // from any live value and therefore leads to a write.
  if (!live || marks_.persisted_nostr_watermark == live) return;
  Scope scope(*this);
  persistence::persist_nostr_watermark(persist_, marks_, *live);
}

void NostrDiscoveryModule::answer_lookups_at_stop() {
  // Without the Scope the event callback would drop these last answers.
  Scope scope(*this);
  resolutions_.answer_all_at_stop();
}

std::expected<bool, protocol::ProtocolError> NostrDiscoveryModule::resolve_username(std::string_view username) {
  // The running check given to resolutions_ is false outside a call, so without this Scope each
  // otherwise valid lookup would fail as not started.
  Scope scope(*this);
  return resolutions_.resolve_username(username);
}

void NostrDiscoveryModule::note_discovery_query_minted(const std::string& query_id, const std::string& username) {
  // Noting a query can push out an older resolution, whose event needs the open Scope.
  Scope scope(*this);
  resolutions_.note_discovery_query_minted(query_id, username);
}

void NostrDiscoveryModule::emit_username_resolution(const std::string& query_id) {
  Scope scope(*this);
  resolutions_.emit_username_resolution(query_id);
}

void NostrDiscoveryModule::handle_discovery_record(const std::string& query_id,
                                                   const std::string& author, base::ByteView plaintext) {
  Scope scope(*this);
  resolutions_.handle_discovery_record(query_id, author, plaintext);
}

std::expected<void, protocol::ProtocolError> NostrDiscoveryModule::handle_key_package_resolution(base::ByteView payload, const std::string& queried_address) {
  Scope scope(*this);
  KeyPackageIntake intake{
      [this](const std::string& sender) { return views_.peer_facts.is_blocked(sender); },
      [this](core::Message message) { (void)views_.inbound.dispatch_found_control(std::move(message), core::TransportType::Nostr); }};
  return slots_.handle_key_package_resolution(payload, queried_address, intake);
}

}  // namespace kestrane::nostr_discovery
