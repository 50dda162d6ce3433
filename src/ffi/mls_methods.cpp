// The handle's MLS initialisation, over the host's storage providers or over
// the library's sealed file stores, and the release of those stores.

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "ffi/call_sync.h"
#include "ffi/handle_locks.h"
#include "ffi/host_storage.h"
#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "nostr_discovery/nostr_discovery_module.h"
#include "session/sessions_module.h"
#include "transport/nostr_transport.h"

namespace kestrane::ffi {
namespace {

// Brings MLS up on a stopped handle and manages the file stores it may write to. Both initialisers
// check under the inner lock that the instance was not closed and is stopped, start MLS, then
// build the transports for the identity that gave them. With that lock let go, they attach the
// callbacks the host had stored earlier. The file-store variant also moves the stores slot to
// Open, which lets sync_file_stores commit what was written; close_file_stores moves it to Closed
// for good. While a sync is failing, outputs are withheld and admit_input refuses input until a
// retry succeeds.
constexpr std::string_view kMlsStateSlot = "state";
constexpr std::string_view kFileStoresSlot = "file_stores";
constexpr std::string_view kInitializeMls = "initialize_mls";
constexpr std::string_view kInitializeWithFileStores = "initialize_mls_with_file_stores";
constexpr const char* kCallUnsynced = "what this call stored could not be synced ({})";
constexpr const char* kInputRefused = "the stores could not be synced ({}); input is refused until they can be";
constexpr const char* kBeforeStart =
    "{} must be called before start(): the protocol is {}, and deriving this device's address here would replace "
    "transports the platform has already connected";
constexpr const char* kAfterStop =
    "close_file_stores must be called after stop(): the protocol is {}, and a running engine would find every write "
    "refused";

// The switch names each known state; the return after it only serves a value outside the enum.
std::string_view state_name(ProtocolState state) {
  switch (state) {
    case ProtocolState::Stopped: return "Stopped";
    case ProtocolState::Running: return "Running";
    case ProtocolState::Paused: return "Paused";
  }
  return "Stopped";
}

// These are the code points with the Unicode White_Space property, so a no-break space (0xA0) or
// an ideographic space (0x3000) counts as blank too.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks whole code points, not bytes, because the wider spaces take several bytes in UTF-8. The
// bytes 20 C2 A0 are read as a space at 0 and a no-break space at 1, and the walk ends at 3 with
// true. Empty text never enters the loop and is blank as well.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    if (!is_white_space(base::decode_utf8_at(text, i, len))) return false;
    i += len;
  }
  return true;
}

// Sorts store failures by what the host can do about them: a store already open or closed is a
// matter of state, overlapping roots are a bad argument, and kinds not named here count as
// configuration.
FfiError from_file_store_error(const file_store::FileStoreError& e) {
  using K = file_store::FileStoreError::Kind;
  switch (e.kind()) {
    case K::AlreadyOpen:
    case K::Closed: return FfiError::invalid_state(e.display());
    case K::RootsOverlap: return FfiError::invalid_argument(e.display());
    // What is on disk, not what the host configured: as every other store failure.
    case K::JournalUnusable: return storage_unavailable(e.display());
    default: return FfiError::invalid_configuration(e.display());
  }
}

}  // namespace

// Closed is final: no path in the initialisers or in close_file_stores leads out of it, so one
// look at the slot settles the question. The method name is only used in the error text.
std::expected<void, FfiError> Kestrane::check_not_closed(std::string_view method) const {
  if (lock_recovering(file_stores_, kFileStoresSlot)->state == FileStoresSlot::Phase::Closed)
    return std::unexpected(FfiError::invalid_state(
        fmt::format("{} was called after close_file_stores(): this instance gave up its stores and cannot run again, "
                    "create a new one",
                    method)));
  return {};
}

std::expected<void, FfiError> Kestrane::rebuild_transports(const protocol::CoreOwners& owners) {
  // Success without work in two cases: the transports were already built, or there is no identity
  // yet to build them for. The second leaves the flag false, so a later call can still build them.
  if (transports_for_identity_ || !owners.installation.identity_established()) return {};
  auto built = build_transport_adapters(owners.transports, env_, switches_, owners.installation.local_user_id());
  if (!built) return std::unexpected(std::move(built.error()));
  // The Nostr transport's discovery state lives in its module; its signing
  // secret and watermark come back now that the transport exists.
  if (nostr_discovery_) {
    nostr_discovery_->attach_transport(std::move(*built));
    nostr_discovery_->restore_nostr_state();
  }
  // The peers' announced keys the restore found, now that there is a transport to seal with them;
  // then which of those peers hold a confirmed session, which a full key map keeps.
  if (sessions_) sessions_->hand_restored_nostr_keys();
  if (nostr_discovery_) nostr_discovery_->restore_session_marks();
  // Set last, so a build that failed above leaves it false and the next initialise call comes back
  // here instead of returning early.
  transports_for_identity_ = true;
  return {};
}

// Copies the stored callbacks under their own read lock and lets it go before taking the inner
// lock, so the two are never held together here. Each attach takes the inner lock anew, which is
// why the initialisers leave their locked block before calling this.
void Kestrane::attach_stored_transport_callbacks() {
  StoredTransportCallbacks stored;
  {
    auto slot = read_recovering(transport_callbacks_, "transport_callbacks");
    stored = *slot;
  }
  auto attach_one = [&](auto callback, auto attach) {
    // A callback the host has not set is skipped without touching the inner lock.
    if (!callback) return;
    auto inner = lock_inner_recovering();
    attach(inner->owners().transports, events_, std::move(callback));
  };
  attach_one(stored.ble, attach_ble_callback);
  attach_one(stored.wifi_direct, attach_wifi_direct_callback);
  attach_one(stored.reticulum, attach_reticulum_callback);
  attach_one(stored.nostr, attach_nostr_callback);
}

std::expected<void, FfiError> Kestrane::initialize_mls(std::shared_ptr<MlsStorageProvider> mls_storage,
                                                       std::shared_ptr<ProtocolStateStorageProvider> state_storage) {
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (auto open = check_not_closed(kInitializeMls); !open) return open;
    const protocol::CoreOwners& owners = (*inner)->owners();
    // Idempotent: the new providers are released without a call to them. A
    // transport rebuild that failed before is tried again instead.
    if (owners.installation.has_mls() && transports_for_identity_) return {};
    // The identity picked here replaces the address the transports run under.
    if (const ProtocolState state = *read_recovering(state_, kMlsStateSlot); state != ProtocolState::Stopped)
      return std::unexpected(FfiError::invalid_state(fmt::format(kBeforeStart, kInitializeMls, state_name(state))));
    if (!owners.installation.has_mls()) {
      auto initialised = (*inner)->core().initialize_mls(std::make_shared<HostMlsStorage>(std::move(mls_storage)),
                                             std::make_shared<HostProtocolStateStorage>(std::move(state_storage)));
      if (!initialised) return std::unexpected(mls_error_by_text(initialised.error()));
    }
    if (auto built = rebuild_transports(owners); !built) return built;
  }
  attach_stored_transport_callbacks();
  set_visualizer_local_id();
  return {};
}

std::expected<void, FfiError> Kestrane::initialize_mls_with_file_stores(std::string mls_root, std::string state_root,
                                                                        base::ByteView store_key) {
  std::string app_id;
  std::string user_id;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    // Copied out as strings, since the references behind them must not be used once this hold of
    // the lock ends.
    app_id = (*inner)->owners().config.app_id;
    user_id = (*inner)->owners().config.user_id;
  }
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    // The checks and the opening below share one hold of the inner lock. close_file_stores needs
    // the same lock, so it cannot slip in between them.
    if (auto open = check_not_closed(kInitializeWithFileStores); !open) return open;
    const protocol::CoreOwners& owners = (*inner)->owners();
    // A repeated call ends here, before the roots and the key are looked at, so it succeeds even
    // if they are blank or malformed.
    if (owners.installation.has_mls() && transports_for_identity_) return {};
    if (const ProtocolState state = *read_recovering(state_, kMlsStateSlot); state != ProtocolState::Stopped)
      return std::unexpected(
          FfiError::invalid_state(fmt::format(kBeforeStart, kInitializeWithFileStores, state_name(state))));
    if (!owners.installation.has_mls()) {
      if (is_blank(mls_root)) return std::unexpected(FfiError::invalid_argument("mls_root must name a directory"));
      if (is_blank(state_root)) return std::unexpected(FfiError::invalid_argument("state_root must name a directory"));
      auto key = file_store::StoreKey::from_slice(store_key);
      if (!key) return std::unexpected(FfiError::invalid_argument("store_key: " + key.error().display()));
      auto opened = file_store::open_file_stores(mls_root, state_root, *key, app_id, user_id, env_);
      if (!opened) return std::unexpected(from_file_store_error(opened.error()));
      {
        auto slot = lock_recovering(file_stores_, kFileStoresSlot);
        // The slot is marked Open and the flag raised before initialize_mls runs, because
        // sync_file_stores reports success without committing while either says otherwise.
        slot->state = FileStoresSlot::Phase::Open;
        slot->stores = *opened;
        file_stores_open_.store(true, std::memory_order_release);
      }
      if (auto initialised = (*inner)->core().initialize_mls(opened->mls, opened->state); !initialised) {
        // Undoes the opening: the flag falls, the locks on the stores are released, and the slot
        // goes back to its initial value and not to Closed. The host may therefore correct the
        // cause and call again on this instance.
        auto slot = lock_recovering(file_stores_, kFileStoresSlot);
        file_stores_open_.store(false, std::memory_order_release);
        file_store::release_file_store_locks(*slot->stores.mls, *slot->stores.state);
        *slot = FileStoresSlot{};
        return std::unexpected(mls_error_by_text(initialised.error()));
      }
    }
    if (auto built = rebuild_transports(owners); !built) return built;
  }
  attach_stored_transport_callbacks();
  set_visualizer_local_id();
  return {};
}

std::expected<void, FfiError> Kestrane::close_file_stores() {
  // A poisoned core still gives its stores up, unchecked and unflushed.
  bool poisoned = false;
  // Asked twice, before and after the telemetry shutdown, because the locks are let go in between
  // and the protocol could have been started meanwhile. A poisoned core passes whatever its state
  // says.
  auto running_refusal = [&]() -> std::optional<FfiError> {
    const ProtocolState state = *read_recovering(state_, kMlsStateSlot);
    if (poisoned || state == ProtocolState::Stopped) return std::nullopt;
    return FfiError::invalid_state(fmt::format(kAfterStop, state_name(state)));
  };
  {
    // The inner lock comes before the slot lock, here and in the initialiser; taking them the
    // other way round could deadlock against it.
    auto inner = lock_inner_recovering();
    poisoned = inner.was_poisoned();
    auto slot = lock_recovering(file_stores_, kFileStoresSlot);
    // Stores that were never opened, or are closed already, make this a successful call that
    // changes nothing.
    if (slot->state != FileStoresSlot::Phase::Open) return {};
    if (auto refused = running_refusal()) return std::unexpected(std::move(*refused));
  }
  // The telemetry pipe writes through the stores: it goes first.
  {
    auto lifecycle = lock_recovering(telemetry_lifecycle_, "telemetry_lifecycle");
    // The inner lock lives only to the end of this statement. The shutdown below may wait, and it
    // must not keep other calls on the handle waiting with it; the lifecycle lock stays held
    // throughout.
    std::shared_ptr<protocol::TelemetryUploader> detached = lock_inner_recovering()->owners().telemetry.detach();
    write_recovering(telemetry_pipe_, "telemetry_pipe")->reset();
    if (detached) detached->shutdown(telemetry::kShutdownWait);
  }
  auto inner = lock_inner_recovering();
  auto slot = lock_recovering(file_stores_, kFileStoresSlot);
  // Another close may have finished while the locks were free; releasing the same stores twice is
  // avoided by looking again.
  if (slot->state != FileStoresSlot::Phase::Open) return {};
  if (auto refused = running_refusal()) return std::unexpected(std::move(*refused));
  // The documents' changes reach the stores before they close.
  if (!poisoned) inner->core().close_modules();
  // Lowered before the locks on the stores are released, so new calls to sync_file_stores turn
  // back at the flag.
  file_stores_open_.store(false, std::memory_order_release);
  file_store::release_file_store_locks(*slot->stores.mls, *slot->stores.state);
  slot->stores = {};
  slot->state = FileStoresSlot::Phase::Closed;
  return {};
}

// Commits the open stores and switches withholding on or off by the outcome. With no file stores
// open it succeeds at once, which is also the case for an instance running on the host's own
// providers.
std::expected<void, std::string> Kestrane::sync_file_stores(file_store::CommitScope scope,
                                                             file_store::RetryFailedSync retry) {
  if (!file_stores_open_.load(std::memory_order_acquire)) return {};
  std::expected<void, std::string> synced;
  bool owed = scope == file_store::CommitScope::Everything;
  {
    auto slot = lock_recovering(file_stores_, kFileStoresSlot);
    // The flag was read without a lock, so the slot is asked again now that it cannot change.
    if (slot->state != FileStoresSlot::Phase::Open) return {};
    // Decides whether a failure is noted against the call: true for the Everything scope, or when
    // the journal reports something taken since its last try. It is asked before the commit makes
    // a new try.
    owed = owed || slot->stores.state->journal()->lock()->taken_since_try();
    synced = file_store::commit_file_stores(*slot->stores.mls, *slot->stores.state, scope, retry);
  }
  if (!synced) {
    // The exchange lets only the change from false to true through. Three failures in a row give
    // one warning and one withhold(true); the next success finds true and releases once.
    if (!outputs_withheld_.exchange(true, std::memory_order_acq_rel)) {
      KLOG_WARN(kHostbindTarget, "Stores could not be synced; events and frames are withheld until they are",
                {"error", synced.error()});
      events_->withhold(true);
    }
    if (owed) note_unsynced_call(fmt::format(kCallUnsynced, synced.error()));
    return synced;
  }
  if (outputs_withheld_.exchange(false, std::memory_order_acq_rel)) events_->withhold(false);
  return {};
}

// Costs one flag check while outputs flow. Once they are withheld, each input asks for an
// immediate retry, and a retry that succeeds lifts the withholding inside sync_file_stores and
// lets this very input in.
std::expected<void, FfiError> Kestrane::admit_input() {
  if (!outputs_withheld()) return {};
  auto tried = sync_file_stores(file_store::CommitScope::Awaited, file_store::RetryFailedSync::Now);
  if (tried) return {};
  return std::unexpected(storage_unavailable(fmt::format(kInputRefused, tried.error())));
}

}  // namespace kestrane::ffi
