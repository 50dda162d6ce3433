// The install's own key packages: generation, the push path that gives each
// peer its own package, the pending listing, synced marks, expiry and purge.

#include "base/log.h"
#include "base/uuid.h"
#include "mls/mls_manager.h"
#include "rfc9420/key_package_validation.h"

namespace kestrane::mls {
namespace {

constexpr const char* kKeyPackagePoolTarget = "kestrane_mls::manager";
// Start times are set back by an hour, so a peer whose clock runs up to that far behind does not
// find a new package not yet valid.
constexpr std::uint64_t kPoolLifetimeSlackSecs = 3'600;

// Free for the listing and for get_or_create_key_package: not handed to a peer, not marked synced
// and not set aside for publication.
bool eligible(const KeyPackageBundle& b) { return !b.assigned_peer && !b.synced && !b.reserved_for_publication; }

}  // namespace

// Writes the whole record under its package ID and leaves push_index_ alone, so a caller whose
// change matters to the push path has to update the index itself.
MlsResult<void> MlsManager::store_bundle(const KeyPackageBundle& bundle) {
  const std::string json = bundle.to_json();
  auto stored = storage_->store(label::kKeyPackage, bundle.package_id, base::as_bytes(json));
  if (!stored) return std::unexpected(MlsError::storage(stored.error()));
  return {};
}

// Builds a package, saves its private keys, then its record, then indexes it. key_package_for_push
// and get_or_create_key_package call this with pool_mutex_ already held, so the mutex has to let
// its own thread lock it again.
MlsResult<KeyPackageBundle> MlsManager::create_key_package(bool reserved_for_publication) {
  std::lock_guard pool(pool_mutex_);
  auto cred = credential();
  if (!cred) return std::unexpected(cred.error());
  auto s = signer();
  if (!s) return std::unexpected(s.error());
  const auto& suite = rfc9420::CipherSuite::suite1();
  const std::uint64_t now = now_ms();
  const std::uint64_t secs = now / 1000;
  rfc9420::KeyPackageOptions options;
  // Guards the subtraction near zero: at second 10000 the window starts at 6400, at second 1800 it
  // starts at 0.
  options.lifetime = {secs > kPoolLifetimeSlackSecs ? secs - kPoolLifetimeSlackSecs : 0, secs + kKeyPackageLifetimeSecs};
  auto built = rfc9420::build_key_package(suite, cred->credential, *s, options, random());
  if (!built) return std::unexpected(from_rfc9420(MlsError::Kind::KeyPackageCreation, built.error()));
  // Private keys are saved before the record. Stopping in between leaves a key without a record,
  // while the other order would list a package whose Welcome could not be opened.
  if (auto stored = rfc9420::store_key_package_bundle(*adapter_, suite, *built); !stored) {
    return std::unexpected(from_rfc9420(MlsError::Kind::KeyPackageCreation, stored.error()));
  }
  base::Bytes data = rfc9420::encode(built->key_package);
  // The reference is a hash of the encoded package, so it is taken before data is moved into the
  // bundle.
  const base::Bytes ref = suite.make_key_package_ref(data);
  KeyPackageBundle bundle =
      KeyPackageBundle::create(base::Uuid::new_v4(env_).to_string(), user_id_, std::move(data), now);
  bundle.reserved_for_publication = reserved_for_publication;
  bundle.provider_hash_ref = rfc9420::encode_opaque(ref);
  if (auto stored = store_bundle(bundle); !stored) return std::unexpected(stored.error());
  // Indexed only after the store has accepted the record, so a failed write leaves no entry for a
  // package that was not saved.
  push_index_.put(bundle);
  KLOG_DEBUG(kKeyPackagePoolTarget, "Generated new key package", {"package_id", bundle.package_id});
  return bundle;
}

MlsResult<KeyPackageBundle> MlsManager::generate_key_package() { return create_key_package(false); }

MlsResult<KeyPackageBundle> MlsManager::generate_publication_key_package() { return create_key_package(true); }

// Finds the reference under which the provider keeps the private keys. A saved reference is
// preferred; without a usable one it is recomputed from the package bytes, which gives the same
// hash as at creation. The result is empty when those bytes do not decode or do not validate.
std::optional<base::Bytes> MlsManager::resolve_provider_hash_ref(const KeyPackageBundle& bundle) const {
  if (bundle.provider_hash_ref) {
    rfc9420::TlsReader r(*bundle.provider_hash_ref);
    base::Bytes ref = r.opaque();
    // The saved form has a length prefix and has to be used up exactly; leftover bytes send it to
    // the recomputation below.
    if (r.ok() && r.empty()) return ref;
  }
  auto kp = rfc9420::decode<rfc9420::KeyPackage>(bundle.key_package_data);
  if (!kp) return std::nullopt;
  const auto& suite = rfc9420::CipherSuite::suite1();
  if (!rfc9420::validate_key_package(suite, *kp, now_ms() / 1000)) return std::nullopt;
  return suite.make_key_package_ref(bundle.key_package_data);
}

// The one lookup the pool relies on, and it has side effects: it wraps old entries, purges
// packages past their grace time, prunes broken ones and fills in missing references. An empty
// result means there is no usable package under this ID; an error means that a storage step
// failed.
MlsResult<std::optional<KeyPackageBundle>> MlsManager::live_key_package(std::string_view package_id) {
  std::lock_guard pool(pool_mutex_);
  auto loaded = storage_->load(label::kKeyPackage, package_id);
  if (!loaded) return std::unexpected(MlsError::storage(loaded.error()));
  if (!*loaded) {
    push_index_.drop(package_id);
    return std::optional<KeyPackageBundle>{};
  }
  const std::uint64_t now = now_ms();
  auto parsed = KeyPackageBundle::from_json(**loaded);
  KeyPackageBundle bundle;
  if (parsed) {
    bundle = std::move(*parsed);
  } else {
    // A bare key package from an older store: wrap it as a fresh entry.
    bundle = KeyPackageBundle::create(std::string(package_id), user_id_, std::move(**loaded), now);
    if (auto stored = store_bundle(bundle); !stored) return std::unexpected(stored.error());
  }
  if (now >= bundle.expires_at_ms) {
    // The sum is capped at UINT64_MAX. If it wrapped, a package with a very late expiry would get
    // a small purge time and be purged as soon as it expired.
    const std::uint64_t purge_at = bundle.expires_at_ms > UINT64_MAX - kExpiredKeyPackageGraceMs
                                       ? UINT64_MAX
                                       : bundle.expires_at_ms + kExpiredKeyPackageGraceMs;
    if (now >= purge_at) {
      if (auto purged = purge_key_package(package_id, bundle); !purged) return std::unexpected(purged.error());
    }
    // An expired package is withheld at once, but until the grace time is over its record and
    // private init key stay, so a late Welcome can still find the key.
    return std::optional<KeyPackageBundle>{};
  }
  // Removes the record and the index entry only, unlike purge_key_package, which also deletes from
  // provider storage.
  auto prune = [&](const char* why) -> MlsResult<std::optional<KeyPackageBundle>> {
    KLOG_WARN(kKeyPackagePoolTarget, why, {"package_id", std::string(package_id)});
    auto removed = storage_->remove(label::kKeyPackage, package_id);
    if (!removed) return std::unexpected(MlsError::storage(removed.error()));
    push_index_.drop(package_id);
    return std::optional<KeyPackageBundle>{};
  };
  auto ref = resolve_provider_hash_ref(bundle);
  if (!ref) return prune("Key package bytes no longer parse as a key package, pruning stale entry");
  auto record = rfc9420::load_key_package_bundle(*adapter_, *ref);
  if (!record || !*record) return prune("Key package private key no longer in provider storage, pruning stale entry");
  // Saved only once the reference has led to a stored key, so later lookups can skip decoding and
  // hashing the package.
  if (!bundle.provider_hash_ref) {
    bundle.provider_hash_ref = rfc9420::encode_opaque(*ref);
    if (auto stored = store_bundle(bundle); !stored) return std::unexpected(stored.error());
  }
  return std::optional<KeyPackageBundle>{std::move(bundle)};
}

// The private init key goes first, because the record is what leads to it: with the record gone, a
// failed deletion could not be tried again. Such a failure is logged and counts as success, so
// callers cannot take success to mean that the record is gone.
MlsResult<void> MlsManager::purge_key_package(std::string_view package_id, const KeyPackageBundle& bundle) {
  if (auto ref = resolve_provider_hash_ref(bundle)) {
    if (auto deleted = rfc9420::delete_key_package_bundle(*adapter_, *ref); !deleted) {
      KLOG_WARN(kKeyPackagePoolTarget, "Failed to delete a key package's private init key; keeping the record to retry",
                {"package_id", std::string(package_id)}, {"error", deleted.error().display()});
      return {};
    }
  }
  auto removed = storage_->remove(label::kKeyPackage, package_id);
  if (!removed) return std::unexpected(MlsError::storage(removed.error()));
  push_index_.drop(package_id);
  KLOG_DEBUG(kKeyPackagePoolTarget, "Purged key package and its init key", {"package_id", std::string(package_id)});
  return {};
}

// Gives up a package whether or not it has expired, which live_key_package would not do. A missing
// record counts as done. An unreadable one is wrapped in memory only, so that purge_key_package
// can work from its bytes.
MlsResult<void> MlsManager::reclaim_key_package(std::string_view package_id) {
  std::lock_guard pool(pool_mutex_);
  auto loaded = storage_->load(label::kKeyPackage, package_id);
  if (!loaded) return std::unexpected(MlsError::storage(loaded.error()));
  if (!*loaded) return {};
  auto parsed = KeyPackageBundle::from_json(**loaded);
  KeyPackageBundle bundle = parsed ? std::move(*parsed)
                                   : KeyPackageBundle::create(std::string(package_id), user_id_,
                                                              std::move(**loaded), now_ms());
  return purge_key_package(package_id, bundle);
}

// The caller has to hold pool_mutex_ from choosing the package until this returns. The store is
// written before the index, so after a failed write the index still shows the package as it was.
MlsResult<KeyPackageBundle> MlsManager::assign_key_package(KeyPackageBundle bundle, std::string_view peer_id) {
  bundle.assigned_peer = std::string(peer_id);
  if (auto stored = store_bundle(bundle); !stored) return std::unexpected(stored.error());
  push_index_.put(bundle);
  KLOG_DEBUG(kKeyPackagePoolTarget, "Assigned key package to peer", {"package_id", bundle.package_id},
             {"peer_id", std::string(peer_id)});
  return bundle;
}

MlsResult<void> MlsManager::build_push_index() {
  auto keys = storage_->list_keys(label::kKeyPackage);
  if (!keys) return std::unexpected(MlsError::storage(keys.error()));
  push_index_.mark_built();
  for (const auto& key : *keys) {
    auto bundle = live_key_package(key);
    if (!bundle) {
      // The index is already marked as built, so a partly filled one would pass the built() test
      // in key_package_for_push and hide the remaining packages. Starting afresh makes the next
      // push list the store again.
      push_index_ = PushPoolIndex{};
      return std::unexpected(bundle.error());
    }
    if (*bundle) push_index_.put(**bundle);
  }
  return {};
}

// Checks an index entry against the store before it is used. The package returned may belong to a
// peer, so the caller still has to look at assigned_peer.
MlsResult<std::optional<KeyPackageBundle>> MlsManager::checked_push_entry(const std::string& package_id) {
  auto bundle = live_key_package(package_id);
  if (!bundle) return std::unexpected(bundle.error());
  if (!*bundle) {
    // Gone, expired or pruned: no longer one to hand out.
    push_index_.drop(package_id);
    return std::optional<KeyPackageBundle>{};
  }
  // What the store holds now is what the index keeps.
  push_index_.put(**bundle);
  // Packages already synced or set aside for publication are not handed out by the push path.
  if ((*bundle)->synced || (*bundle)->reserved_for_publication) return std::optional<KeyPackageBundle>{};
  return bundle;
}

// Tries three sources in order: the package this peer already has, the newest unassigned one, then
// a new one. A peer that asks again while its package is live gets the same package back.
MlsResult<PushKeyPackage> MlsManager::key_package_for_push(std::string_view peer_id) {
  // One caller at a time: two overlapping pushes must not both take the
  // same unassigned package.
  std::lock_guard pool(pool_mutex_);
  if (!push_index_.built())
    if (auto built = build_push_index(); !built) return std::unexpected(built.error());
  // Each pass either returns or changes the index, so the loops end.
  while (auto id = push_index_.newest_for(peer_id)) {
    auto bundle = checked_push_entry(*id);
    if (!bundle) return std::unexpected(bundle.error());
    // Ownership is read from the store's copy, since the index may have named this package from
    // older data.
    if (*bundle && (*bundle)->assigned_peer == peer_id) return PushKeyPackage{std::move(**bundle), false};
  }
  while (auto id = push_index_.newest_unassigned()) {
    auto bundle = checked_push_entry(*id);
    if (!bundle) return std::unexpected(bundle.error());
    // The store says the package is gone, unfit or taken. The index has just been updated to
    // match, so the next pass looks further.
    if (!*bundle || (*bundle)->assigned_peer) continue;
    auto assigned = assign_key_package(std::move(**bundle), peer_id);
    if (!assigned) return std::unexpected(assigned.error());
    return PushKeyPackage{std::move(*assigned), false};
  }
  // A package handed to two peers could be joined by one of them only: the
  // first Welcome consumes its private init key. So a full pool gives up the
  // package handed out longest ago, init key and all, and mints one for this
  // peer: the pool and the store stay bounded whoever asks.
  while (push_index_.size() >= kPushPoolCapacity) {
    auto oldest = push_index_.oldest_assigned();
    // Only assigned packages are given up. When the index has none, the loop ends and a package is
    // still created.
    if (!oldest) break;
    KLOG_DEBUG(kKeyPackagePoolTarget, "Push key-package pool at capacity; reclaiming the package handed out longest ago",
               {"peer_id", std::string(peer_id)}, {"package_id", *oldest});
    if (auto reclaimed = reclaim_key_package(*oldest); !reclaimed) return std::unexpected(reclaimed.error());
    // A purge that kept the record to retry leaves it to its next live lookup.
    push_index_.drop(*oldest);
  }
  // The new package enters the index unassigned for a moment. The lock held since the start keeps
  // another push from taking it before it is assigned.
  auto created = create_key_package(false);
  if (!created) return std::unexpected(created.error());
  auto assigned = assign_key_package(std::move(*created), peer_id);
  if (!assigned) return std::unexpected(assigned.error());
  return PushKeyPackage{std::move(*assigned), false};
}

// Returns the first eligible package in listing order and does not claim it, so repeated calls can
// return the same one until it is assigned or marked synced.
MlsResult<KeyPackageBundle> MlsManager::get_or_create_key_package() {
  std::lock_guard pool(pool_mutex_);
  auto keys = storage_->list_keys(label::kKeyPackage);
  if (!keys) return std::unexpected(MlsError::storage(keys.error()));
  for (const auto& key : *keys) {
    auto bundle = live_key_package(key);
    if (!bundle) return std::unexpected(bundle.error());
    if (*bundle && eligible(**bundle)) return std::move(**bundle);
  }
  return create_key_package(false);
}

// Listing also cleans up, because each lookup may purge or prune. One failed lookup fails the
// whole listing, so the result is never a partial one.
MlsResult<std::vector<KeyPackageBundle>> MlsManager::pending_key_packages() {
  std::lock_guard pool(pool_mutex_);
  auto keys = storage_->list_keys(label::kKeyPackage);
  if (!keys) return std::unexpected(MlsError::storage(keys.error()));
  std::vector<KeyPackageBundle> out;
  for (const auto& key : *keys) {
    auto bundle = live_key_package(key);
    if (!bundle) return std::unexpected(bundle.error());
    if (*bundle && eligible(**bundle)) out.push_back(std::move(**bundle));
  }
  return out;
}

// May be repeated: a package that is already synced, or no longer live, counts as success.
MlsResult<void> MlsManager::mark_key_package_synced(std::string_view package_id) {
  std::lock_guard pool(pool_mutex_);
  auto bundle = live_key_package(package_id);
  if (!bundle) return std::unexpected(bundle.error());
  if (!*bundle) {
    KLOG_DEBUG(kKeyPackagePoolTarget, "No live key package to mark synced", {"package_id", std::string(package_id)});
    return {};
  }
  KeyPackageBundle& b = **bundle;
  if (b.synced) return {};
  // Only a warning: the package is still marked synced, and assigned_peer stays in the record.
  if (b.assigned_peer) {
    KLOG_WARN(kKeyPackagePoolTarget, "Marking a key package synced that the push path already handed to a peer",
              {"package_id", b.package_id}, {"peer_id", *b.assigned_peer});
  }
  b.synced = true;
  if (auto stored = store_bundle(b); !stored) return stored;
  // Once synced, the package leaves the push index so that it is not offered to a peer as well.
  push_index_.drop(b.package_id);
  KLOG_DEBUG(kKeyPackagePoolTarget, "Marked key package as synced", {"package_id", b.package_id});
  return {};
}

}  // namespace kestrane::mls
