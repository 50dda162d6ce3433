/*
 * Gives a manager its signing identity and the per-group locks its operations run under. Creation
 * first makes sure storage holds an identity key and takes the user id from that key's address,
 * then reads the record again through the manager's own storage wrapper to fill the credential and
 * signer slots. Until load_identity has succeeded, the accessors and signing answer
 * not-initialized. Signing keeps a prepared key built from the signer slot, and loading the
 * identity again discards it.
 */
#include "mls/mls_manager.h"

#include "base/log.h"
#include "core/address.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "mls/identity_assertion.h"

namespace kestrane::mls {
namespace {

constexpr const char* kMlsManagerTarget = "kestrane_mls::manager";

MlsResult<SignatureKeyPairRecord> read_identity(base::ByteView bytes) {
  auto record = SignatureKeyPairRecord::from_json(bytes);
  if (!record) {
    return mls_fail(MlsError::Kind::Deserialization, "Failed to deserialize signature keys: " + record.error().display());
  }
  return std::move(*record);
}

// Makes a key pair in memory only; the caller must store it before relying on it.
MlsResult<SignatureKeyPairRecord> generate_identity(base::Env& env) {
  auto key = crypto::Ed25519PrivateKey::generate(crypto::Random(env));
  if (!key) return mls_fail(MlsError::Kind::CryptoGeneration, key.error().display());
  SignatureKeyPairRecord record;
  record.private_key = crypto::SecretBytes(key->seed());
  record.public_key.assign(key->public_key().view().begin(), key->public_key().view().end());
  return record;
}

MlsResult<void> store_identity(protocol::MlsStorage& storage, const SignatureKeyPairRecord& record) {
  std::string json = record.to_json();
  auto stored = storage.store(label::kIdentity, label::kIdentityKey, base::as_bytes(json));
  // The JSON text holds the private key, so it is wiped before the store result is looked at, on
  // failure as well as success.
  crypto::secure_zero({reinterpret_cast<std::uint8_t*>(json.data()), json.size()});
  if (!stored) return std::unexpected(MlsError::storage(stored.error()));
  return {};
}

}  // namespace

// Mints only when storage holds no record. A failed load or an unreadable record is returned as an
// error, since minting then would replace the existing identity and change its address. A new key
// is stored before it is returned, so a caller never gets an address whose key was not written.
MlsResult<IdentityKey> load_or_mint_identity_key(protocol::MlsStorage& storage, base::Env& env) {
  auto loaded = storage.load(label::kIdentity, label::kIdentityKey);
  if (!loaded) return std::unexpected(MlsError::storage(loaded.error()));
  IdentityKey out;
  if (*loaded) {
    auto record = read_identity(**loaded);
    crypto::secure_zero(**loaded);
    if (!record) return std::unexpected(record.error());
    out.key_pair = std::move(*record);
  } else {
    auto record = generate_identity(env);
    if (!record) return std::unexpected(record.error());
    if (auto stored = store_identity(storage, *record); !stored) return std::unexpected(stored.error());
    KLOG_INFO(kMlsManagerTarget, "Minted a new identity key");
    out.key_pair = std::move(*record);
  }
  auto address = derive_address_bytes(out.key_pair.public_key);
  if (!address) return std::unexpected(MlsError::from_sealed(address.error()));
  out.address = *address;
  return out;
}

// A user id that does not decode as an address has nothing to compare with and passes. On a
// mismatch the error carries the expected address first, then the one derived from the key.
MlsResult<void> check_identity_address(std::string_view user_id, base::ByteView public_key) {
  auto expected = core::decode_address(user_id);
  if (!expected) return {};
  auto derived = derive_address_bytes(public_key);
  if (!derived) return std::unexpected(MlsError::from_sealed(derived.error()));
  if (*derived == *expected) return {};
  return std::unexpected(MlsError::pair(MlsError::Kind::IdentityAddressMismatch, base::encode_address(*expected),
                                        base::encode_address(*derived)));
}

MlsResult<std::unique_ptr<MlsManager>> MlsManager::create(std::shared_ptr<protocol::MlsStorage> storage,
                                                         base::Env& env) {
  auto key = load_or_mint_identity_key(*storage, env);
  if (!key) return std::unexpected(key.error());
  auto manager = std::make_unique<MlsManager>(base::encode_address(key->address), std::move(storage), env);
  if (auto loaded = manager->load_identity(); !loaded) return std::unexpected(loaded.error());
  // Runs once the identity is loaded; it returns nothing, so it cannot make creation fail.
  manager->recover_group_changes();
  return manager;
}

// Both the adapter and the loaded groups are built over the HeldWrites wrapper, not the storage
// passed in, so the MLS library's writes join an open hold too. Each initializer uses a member set
// before it, so the declaration order in the class matters.
MlsManager::MlsManager(std::string user_id, std::shared_ptr<protocol::MlsStorage> storage, base::Env& env)
    : user_id_(std::move(user_id)),
      storage_(std::make_shared<HeldWrites>(std::move(storage))),
      adapter_(std::make_shared<MlsStorageAdapter>(storage_)),
      env_(env),
      loaded_(*adapter_, kLoadedGroupsMax, kLoadedLeavesMax) {}

MlsResult<void> MlsManager::load_identity() {
  auto loaded = storage_->load(label::kIdentity, label::kIdentityKey);
  if (!loaded) return std::unexpected(MlsError::storage(loaded.error()));
  SignatureKeyPairRecord record;
  const bool existing = loaded->has_value();
  if (existing) {
    auto read = read_identity(**loaded);
    crypto::secure_zero(**loaded);
    if (!read) return std::unexpected(read.error());
    record = std::move(*read);
    if (auto ok = check_identity_address(user_id_, record.public_key); !ok) return ok;
  } else {
    auto generated = generate_identity(env_);
    if (!generated) return std::unexpected(generated.error());
    // Checked before storing, so a refused key leaves no record behind. A fresh key practically
    // never matches a user id that is already an address, so this branch suits ids that are not
    // addresses.
    if (auto ok = check_identity_address(user_id_, generated->public_key); !ok) return ok;
    if (auto stored = store_identity(*storage_, *generated); !stored) return stored;
    record = std::move(*generated);
  }
  {
    auto slot = credential_.write();
    if (slot.was_poisoned()) return std::unexpected(MlsError::not_initialized());
    *slot = CredentialWithKey{rfc9420::Credential::basic(base::to_bytes(user_id_)), record.public_key};
  }
  {
    // This scope must close before identity_signer_ is locked below: sign takes signer_ while
    // holding identity_signer_, and holding both here in the opposite order could deadlock. The
    // reset comes after the slot is filled, or a signature in between could rebuild the prepared
    // key from the old seed.
    auto slot = signer_.write();
    if (slot.was_poisoned()) return std::unexpected(MlsError::not_initialized());
    *slot = rfc9420::SignatureKeyPair{record.private_key, record.public_key};
  }
  // Made again from this identity at its first signature.
  identity_signer_.lock()->reset();
  if (existing) {
    KLOG_DEBUG(kMlsManagerTarget, "Loaded existing MLS identity", {"user_id", user_id_});
  } else {
    KLOG_INFO(kMlsManagerTarget, "Created new MLS identity", {"user_id", user_id_});
  }
  return {};
}

MlsResult<CredentialWithKey> MlsManager::credential() const {
  auto slot = credential_.read();
  if (slot.was_poisoned() || !slot->has_value()) return std::unexpected(MlsError::not_initialized());
  return **slot;
}

// Returns a copy, private key included, that outlives the lock.
MlsResult<rfc9420::SignatureKeyPair> MlsManager::signer() const {
  auto slot = signer_.read();
  if (slot.was_poisoned() || !slot->has_value()) return std::unexpected(MlsError::not_initialized());
  return **slot;
}

MlsResult<base::Bytes> MlsManager::identity_public_key() const {
  auto c = credential();
  if (!c) return std::unexpected(c.error());
  return c->signature_key;
}

// The lock is held from the check through the signature, so the key is prepared once and
// concurrent calls sign one after another.
MlsResult<base::Bytes> MlsManager::sign(base::ByteView data) const {
  auto slot = identity_signer_.lock();
  if (slot.was_poisoned()) return std::unexpected(MlsError::not_initialized());
  if (!slot->has_value()) {
    auto s = signer();
    if (!s) return std::unexpected(s.error());
    auto key = crypto::Ed25519PrivateKey::from_seed(s->private_key.view());
    if (!key)
      return mls_fail(MlsError::Kind::Signing, "Failed to sign data: CryptoError(" + key.error().display() + ")");
    slot->emplace(std::move(*key));
  }
  const auto signature = (*slot)->sign(data);
  return base::Bytes(signature.begin(), signature.end());
}

MlsResult<base::Bytes> MlsManager::identity_assertion(base::ByteView message) const {
  auto key = identity_public_key();
  if (!key) return std::unexpected(key.error());
  auto signature = sign(message);
  if (!signature) return std::unexpected(signature.error());
  auto assertion = IdentityAssertion::build(*key, *signature, message);
  if (!assertion) return std::unexpected(MlsError::from_sealed(assertion.error()));
  return std::move(*assertion);
}

std::uint64_t MlsManager::now_ms() const {
  const std::int64_t now = env_.wall_clock_ms();
  // A clock before the epoch reads as 0; cast directly, -1 would become 18446744073709551615 and
  // make everything look expired.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The table holds weak pointers, so a mutex lives as long as some GroupLock holds it. Two callers
// for one id share a mutex; after both let go, the next call for any id sweeps the entry away. The
// mutex is recursive, so a thread already holding a group may lock it again.
MlsManager::GroupLock MlsManager::lock_group(std::string_view group_id) {
  std::shared_ptr<std::recursive_mutex> m;
  {
    auto locks = base::lock_or_recover(group_locks_);
    auto& slot = (*locks)[std::string(group_id)];
    // A new entry and an expired one both give null here and get a fresh mutex.
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::recursive_mutex>();
      slot = m;
    }
    // Drop entries nobody holds any more.
    for (auto it = locks->begin(); it != locks->end();) {
      // The entry for this call survives the sweep because m already holds its mutex.
      it = it->second.expired() ? locks->erase(it) : std::next(it);
    }
  }
  // Waits for the group only after the table lock is released, so a long operation on one group
  // does not block locking another.
  return GroupLock(std::move(m));
}

}  // namespace kestrane::mls
