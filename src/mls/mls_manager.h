#pragma once

// The MLS layer as the rest of the library sees it: one manager per
// install, holding the install's signing identity, the storage every MLS
// record lives in, and the operations on key packages, groups, one-to-one
// sessions and Welcomes. Each operation loads what it needs and writes back
// what changed. Two things are kept in memory: the push pool's index (see
// push_pool_index.h) and the groups last used, once written back (see
// loaded_groups.h), so that a stream of messages or commits in one group
// does not read its whole state again for each. Operations on one group run
// one at a time (a per-group lock); the key-package pool hands out packages
// one call at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/address_text.h"
#include "base/env.h"
#include "base/sync.h"
#include "crypto/ed25519.h"
#include "mls/encrypted_message.h"
#include "mls/group_frame_keys.h"
#include "mls/group_change.h"
#include "mls/held_writes.h"
#include "mls/layer_records.h"
#include "mls/loaded_groups.h"
#include "mls/mls_error.h"
#include "mls/push_pool_index.h"
#include "mls/storage_adapter.h"
#include "rfc9420/group.h"

namespace kestrane::mls {

namespace label {
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kIdentityKey = "key_pair";
inline constexpr std::string_view kKeyPackage = "key_package";
inline constexpr std::string_view kContactKeyPackage = "contact_key_package";
inline constexpr std::string_view kPendingWelcome = "pending_welcome";
inline constexpr std::string_view kGroupState = "group_state";
inline constexpr std::string_view kGroupMetadata = "group_metadata";
}  // namespace label

// Packages handed to peers at most; a new peer past it takes the place of the
// package handed out longest ago.
inline constexpr std::size_t kPushPoolCapacity = 64;
inline constexpr std::uint64_t kExpiredKeyPackageGraceMs = 604'800'000;
inline constexpr std::uint64_t kKeyPackageWindowLimitSecs = 7'776'000;

// Generations a sender reserves with each write of its ratchet (see
// rfc9420::Group::reserve_sending): half the out-of-order tolerance every
// group is made with, so that after a crash the first message sealed anew
// still lets the last one sealed before it open, and far inside the forward
// distance a receiver follows.
inline constexpr std::uint32_t kSealingReservation = 16;
// Chunk keys a receiver consumes before it writes them (see
// decrypt_chunk_from_user). A restart leaves the stored receive ratchet at
// most this many generations short of where memory stood, far inside the
// forward distance every group follows (1000) even with the sender's own
// skip after a restart (kSealingReservation) on top. 32 chunks of 4 KiB make
// one write per 128 KiB. In one process no chunk key is lost: a failed
// operation writes them before dropping the group (ChunkKeysOnFailure). What
// remains is a real crash mid-batch: after it, up to kChunkKeyBatch - 1 chunk
// keys can be derived again. Harmless to chunks (they are idempotent, and a
// restarted receiver takes the transfer again from its start); opening one
// of those messages re-wrapped as one-to-one text would take that crash and
// an attacker on a link who kept the frames.
inline constexpr std::uint32_t kChunkKeyBatch = 32;
// Groups kept in memory between operations, and the leaf slots they may
// hold in all (a larger group is still kept alone).
inline constexpr std::size_t kLoadedGroupsMax = 16;
inline constexpr std::size_t kLoadedLeavesMax = 4096;

// What a received group message may be. The group message road takes
// application content only: a commit there would skip the membership
// checks of the commit road, so it is refused before anything is merged.
enum class GroupContent : std::uint8_t { Any, ApplicationOnly };

struct MlsGroupInfo {
  std::string group_id;
  std::vector<std::string> members;
  std::optional<std::string> name;
  std::uint64_t epoch = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint32_t member_count = 0;
  std::uint32_t unverified_member_count = 0;
  bool is_session = false;
  // False once a commit that MLS applied removed the local member.
  bool active = true;
};

struct PushKeyPackage {
  KeyPackageBundle bundle;
  bool shared = false;  // the pool is full and another peer holds this one
};

struct AddMemberResult {
  WelcomeMessage welcome;
  EncryptedMessage commit;
};

// A group frame sealed for the members of one epoch: the nonce, then the
// ciphertext and its tag.
struct SealedGroupFrame {
  std::uint64_t epoch = 0;
  base::Bytes sealed;
};

// The identity credential as the MLS implementation sees it.
struct CredentialWithKey {
  rfc9420::Credential credential;
  base::Bytes signature_key;
};

// The identity key pair and its address, before a manager exists.
struct IdentityKey {
  SignatureKeyPairRecord key_pair;
  base::AddressBytes address{};
};
MlsResult<IdentityKey> load_or_mint_identity_key(protocol::MlsStorage& storage, base::Env& env);
MlsResult<void> check_identity_address(std::string_view user_id, base::ByteView public_key);

class MlsManager final {
 public:
  // Loads or mints the identity, builds the manager and fills its slots.
  static MlsResult<std::unique_ptr<MlsManager>> create(std::shared_ptr<protocol::MlsStorage> storage, base::Env& env);
  // The assembled manager with empty slots (the construction steps before
  // `load_identity`).
  MlsManager(std::string user_id, std::shared_ptr<protocol::MlsStorage> storage, base::Env& env);

  // Identity (slots, signing).
  MlsResult<void> load_identity();
  const std::string& user_id() const { return user_id_; }
  MlsResult<CredentialWithKey> credential() const;
  MlsResult<rfc9420::SignatureKeyPair> signer() const;
  MlsResult<base::Bytes> identity_public_key() const;
  MlsResult<base::Bytes> sign(base::ByteView data) const;
  MlsResult<base::Bytes> identity_assertion(base::ByteView message) const;
  void set_commit_enforcement(bool on) { commit_enforcement_.store(on); }
  bool commit_enforcement() const { return commit_enforcement_.load(); }

  // Key-package pool.
  MlsResult<KeyPackageBundle> generate_key_package();
  MlsResult<KeyPackageBundle> generate_publication_key_package();
  MlsResult<PushKeyPackage> key_package_for_push(std::string_view peer_id);
  MlsResult<KeyPackageBundle> get_or_create_key_package();
  MlsResult<std::vector<KeyPackageBundle>> pending_key_packages();
  MlsResult<void> mark_key_package_synced(std::string_view package_id);
  MlsResult<std::optional<KeyPackageBundle>> live_key_package(std::string_view package_id);
  MlsResult<void> reclaim_key_package(std::string_view package_id);

  // Key-package validation and contact key packages.
  MlsResult<rfc9420::ValidatedKeyPackage> validate_key_package(base::ByteView bytes) const;
  MlsResult<void> import_contact_key_package(std::string_view user_id, base::ByteView bytes);

  // Groups.
  MlsResult<MlsGroupInfo> create_group(std::string name);
  MlsResult<std::vector<std::string>> list_groups();
  MlsResult<void> leave_group(std::string_view group_id);
  MlsResult<std::optional<MlsGroupInfo>> group_info(std::string_view group_id);
  MlsResult<bool> has_group(std::string_view group_id);

  // Membership and group messages.
  MlsResult<AddMemberResult> add_member(std::string_view group_id, std::string_view user_id,
                                        base::ByteView key_package);
  MlsResult<EncryptedMessage> remove_member(std::string_view group_id, std::string_view user_id);
  MlsResult<EncryptedMessage> self_update(std::string_view group_id);
  MlsResult<EncryptedMessage> encrypt_group_message(std::string_view group_id, base::ByteView plaintext);
  MlsResult<std::optional<base::Bytes>> process_group_message(const EncryptedMessage& envelope,
                                                              std::string_view sender_id,
                                                              GroupContent accepted = GroupContent::Any);
  // A group's own record sealed for the members of its current epoch, under
  // a key exported from that epoch; `label` (the frame's kind), the group id
  // and the epoch are bound to it. Nothing of the group changes.
  MlsResult<SealedGroupFrame> seal_group_frame(std::string_view group_id, std::string_view label,
                                               base::ByteView plaintext);
  // Which epochs a frame may be opened at: the group's current one, or also
  // those it left lately whose keys are still kept (see group_frame_keys.h).
  enum class FrameEpochs : std::uint8_t { Current, Recent };
  // Opens what was sealed at `epoch`: GroupNotFound without the group,
  // SessionDesync while the group is at another epoch (only its members
  // then could open it), Decryption when it does not open.
  MlsResult<base::Bytes> open_group_frame(std::string_view group_id, std::uint64_t epoch, std::string_view label,
                                          base::ByteView sealed, FrameEpochs accepted = FrameEpochs::Current);

  // One-to-one sessions.
  MlsResult<WelcomeMessage> create_session(std::string_view peer_id);
  MlsResult<EncryptedMessage> encrypt_for_user(std::string_view peer_id, base::ByteView plaintext);
  MlsResult<EncryptedMessage> encrypt_for_session(std::string_view peer_id, base::ByteView plaintext);
  MlsResult<std::optional<base::Bytes>> decrypt_from_user(const EncryptedMessage& envelope, std::string_view sender_id);
  // The media-chunk road's form of decrypt_from_user: the consumed key of an
  // application message is written once per kChunkKeyBatch (or sooner by any
  // other write of the group, when the group is dropped from memory, and by
  // write_back_kept_groups), not at once. Sound only where opening a message
  // again after a restart changes nothing: a receiver restarted mid-transfer
  // takes the transfer again from its start, and chunks are idempotent. In
  // one process a replay stays refused, the group kept or dropped.
  MlsResult<std::optional<base::Bytes>> decrypt_chunk_from_user(const EncryptedMessage& envelope,
                                                                std::string_view sender_id);
  MlsResult<std::optional<base::Bytes>> process_incoming(const EncryptedMessage& envelope, std::string_view sender_id);
  // The one-to-one road: an envelope whose MLSMessage is given apart, as it
  // lies in the received bytes (the envelope's own ciphertext is not read);
  // the application data comes as text, its only copy. Any group but the
  // claimed sender's session is refused (SessionIdentityMismatch) before its
  // state is loaded.
  MlsResult<std::optional<std::string>> process_incoming_text(const EncryptedMessage& envelope,
                                                              base::ByteView mls_message, std::string_view sender_id);
  MlsResult<bool> has_session(std::string_view peer_id);
  // A value only a holder of the session with the peer at its current epoch
  // can derive, exported under a label of its own and bound to `context`;
  // two sessions the pair made at once give different values. Nothing of
  // the session changes. SessionNotFound without a session.
  MlsResult<base::Bytes> session_confirmation_code(std::string_view peer_id, base::ByteView context);
  // A tag over `bytes` that only a holder of the session with the peer at
  // its current epoch can make: HMAC-SHA-256 under a key exported for this
  // use alone, wiped once used. Both holders make the same tag, so the
  // peer's check is the same call. Nothing of the session changes.
  // SessionNotFound without a session.
  MlsResult<base::Bytes> session_acknowledgement_tag(std::string_view peer_id, base::ByteView bytes);
  MlsResult<std::vector<std::string>> list_session_peers();
  MlsResult<void> delete_session(std::string_view peer_id);

  // Welcomes.
  MlsResult<MlsGroupInfo> process_welcome(const WelcomeMessage& welcome);
  MlsResult<MlsGroupInfo> join_group(const WelcomeMessage& welcome);
  // A group Welcome that only its inviter may have built: the GroupInfo's
  // signer must be a verified leaf whose identity is `inviter_id`.
  MlsResult<MlsGroupInfo> join_group_from_inviter(const WelcomeMessage& welcome);
  MlsResult<MlsGroupInfo> join_session(const WelcomeMessage& welcome);
  MlsResult<MlsGroupInfo> accept_session_welcome(const WelcomeMessage& welcome);
  MlsResult<void> check_welcome_session_slot(const WelcomeMessage& welcome) const;
  MlsResult<std::optional<WelcomeMessage>> get_pending_welcome(std::string_view peer_id);
  MlsResult<void> clear_pending_welcome(std::string_view peer_id);

  // Metadata and roles.
  MlsResult<std::optional<GroupMetadata>> load_group_metadata(std::string_view group_id);
  MlsResult<std::optional<GroupMetadata>> group_metadata(std::string_view group_id) {
    return load_group_metadata(group_id);
  }
  MlsResult<void> store_group_metadata(std::string_view group_id, const GroupMetadata& metadata);
  MlsResult<void> set_group_name(std::string_view group_id, std::string name);
  MlsResult<void> set_member_role(std::string_view group_id, std::string_view user_id, GroupRole role);
  MlsResult<void> remove_member_role(std::string_view group_id, std::string_view user_id);
  MlsResult<void> set_group_creator(std::string_view group_id, std::string_view creator);
  // Changes the metadata's application pairs; `change` returns whether it
  // changed anything (nothing is written otherwise).
  MlsResult<void> update_group_custom(std::string_view group_id,
                                      const std::function<bool(std::map<std::string, std::string>&)>& change);

  // The group configuration every group and session is made and joined with.
  static rfc9420::GroupOptions group_config();

  // Writes what the kept groups hold beyond storage (the chunk keys not yet
  // written), before the stores close. Failures are logged.
  void write_back_kept_groups() { loaded_.write_back(); }

  // Group changes made whole (group_changes.cpp). From hold_writes to
  // commit_held_writes the manager's writes on this thread are held in
  // memory, and its reads see them. The commit makes them durable together
  // with the frames that must leave because of them (group_change.h), then
  // hands each frame to `send`. Holds nest; only the outermost commit
  // writes. A commit that could not make the change durable writes nothing,
  // sends nothing, and drops from memory the groups the hold changed.
  using FrameSender = std::function<void(const OutboundFrame&)>;
  void hold_writes();
  MlsResult<void> commit_held_writes(std::vector<OutboundFrame> frames, const FrameSender& send);
  // The frames of the changes an earlier process made durable and did not
  // finish sending (create writes their records again): each is handed to
  // `send`, which answers false to keep them for a later call.
  void send_unfinished_changes(const std::function<bool(const OutboundFrame&)>& send);
  bool has_unfinished_changes();

 private:
  class GroupLock;
  GroupLock lock_group(std::string_view group_id);
  // The writes of one operation on a group's records (its state at a new
  // epoch, its deletion), landed whole: held from construction and committed
  // by finish(), or by the destructor when the operation ends early. Inside a
  // hold already open they are part of it.
  class WholeWrites {
   public:
    explicit WholeWrites(MlsManager& manager) : manager_(manager), held_(manager.storage_->hold()) {}
    ~WholeWrites() {
      if (held_) (void)manager_.commit_held_writes({}, {});
    }
    WholeWrites(const WholeWrites&) = delete;
    WholeWrites& operator=(const WholeWrites&) = delete;
    MlsResult<void> finish() {
      if (!std::exchange(held_, false)) return {};
      return manager_.commit_held_writes({}, {});
    }

   private:
    MlsManager& manager_;
    bool held_;
  };

  std::uint64_t now_ms() const;
  // Finishes what the changes an earlier process left in storage hold: their
  // records written again, their frames kept for send_unfinished_changes.
  void recover_group_changes();
  // Writes what a change recorded in this run and could not write then.
  void write_unapplied_changes();
  struct GroupFrameKey {
    std::uint64_t epoch = 0;
    crypto::SecretBytes key;
  };
  MlsResult<GroupFrameKey> group_frame_key(std::string_view group_id);
  // Before a merge moves the group on: the frame key of the epoch it leaves
  // is kept (one-to-one sessions carry no group frames).
  void keep_leaving_frame_key(std::string_view group_id, const rfc9420::Group& group);
  rfc9420::Random random() const { return rfc9420::Random(env_); }

  // Group state. An operation takes its group out of memory (or storage),
  // under the group's lock, and keeps it again once storage holds what it
  // holds; after a failure it is not kept, and the next one reads storage
  // (an operation that may fail holds a ChunkKeysOnFailure beside it).
  MlsResult<std::optional<LoadedGroup>> take_group(std::string_view group_id);
  // Gives a taken group back; what it owes storage goes with it, so the
  // moved-from one owes nothing (see ChunkKeysOnFailure).
  void keep_group(std::string_view group_id, LoadedGroup&& group);
  MlsResult<LoadedGroup> require_group(std::string_view group_id);
  MlsResult<void> write_group_state_marker(std::string_view group_id, LoadedGroup& group);
  // After a change that must reach the peers: a failed marker write is
  // logged, not returned, since the group has already moved on. A marker
  // known to hold the group's epoch is not written again.
  void write_marker_or_log(std::string_view group_id, LoadedGroup& group);
  MlsResult<std::vector<std::string>> list_stored_groups();
  MlsResult<void> delete_group(std::string_view group_id);
  MlsResult<LoadedGroup> create_mls_group(std::string_view group_id);
  MlsGroupInfo build_group_info(const rfc9420::Group& group, std::string_view group_id);
  // Both writes cover the group's unwritten chunk keys.
  MlsResult<void> store_group(LoadedGroup& group);
  MlsResult<void> store_message_secrets(LoadedGroup& group);
  // How the key a received application message consumed reaches storage:
  // at once, or (the media-chunk road) once per kChunkKeyBatch.
  enum class KeyWrite : std::uint8_t { Now, ChunkBatch };
  MlsResult<void> write_consumed_key(LoadedGroup& group, KeyWrite keys);

  // Key packages.
  MlsResult<KeyPackageBundle> create_key_package(bool reserved_for_publication);
  MlsResult<KeyPackageBundle> assign_key_package(KeyPackageBundle bundle, std::string_view peer_id);
  std::optional<base::Bytes> resolve_provider_hash_ref(const KeyPackageBundle& bundle) const;
  MlsResult<void> purge_key_package(std::string_view package_id, const KeyPackageBundle& bundle);
  MlsResult<void> store_bundle(const KeyPackageBundle& bundle);
  MlsResult<void> build_push_index();
  // The entry's live bundle while it may still be handed out; the index is brought up to date.
  MlsResult<std::optional<KeyPackageBundle>> checked_push_entry(const std::string& package_id);
  MlsResult<rfc9420::ValidatedKeyPackage> admit_key_package(std::string_view user_id, base::ByteView bytes) const;

  // Sessions.
  // The session's group id (session_group_id), remembered per peer: making
  // it decodes and orders both addresses, which cost as much as the rest of
  // a loaded session's lookup.
  MlsResult<std::string> session_id_for(std::string_view peer_id) const;
  // The session with the peer, taken as take_group takes a group, under its
  // lock while this is held; SessionNotFound naming the peer without one.
  struct TakenSession;
  MlsResult<TakenSession> take_session(std::string_view peer_id);
  MlsResult<WelcomeMessage> create_session_group(std::string_view peer_id);
  MlsResult<EncryptedMessage> encrypt_in_session(std::string_view peer_id, base::ByteView plaintext,
                                                 const rfc9420::SignatureKeyPair& signer);
  // An application message in a taken group: its key reserved, then sealed.
  MlsResult<base::Bytes> seal_application(LoadedGroup& loaded, base::ByteView plaintext,
                                          const rfc9420::SignatureKeyPair& signer);

  // Inbound.
  // A group message read from `mls_message`, processed in its loaded group.
  MlsResult<std::optional<rfc9420::ApplicationMessage>> process_group_bytes(
      std::string_view group_id, base::ByteView mls_message, std::string_view sender_id, GroupContent accepted,
      KeyWrite keys = KeyWrite::Now);
  MlsResult<std::optional<rfc9420::ApplicationMessage>> take_processed(
      LoadedGroup& loaded, std::string_view group_id, rfc9420::Result<rfc9420::ProcessedMessage> processed,
      std::string_view claimed_sender, GroupContent accepted, KeyWrite keys);
  // process_group_bytes over an envelope, the application data as bytes.
  MlsResult<std::optional<base::Bytes>> open_envelope(const EncryptedMessage& envelope, std::string_view sender_id,
                                                      GroupContent accepted, KeyWrite keys);
  // A one-to-one message must come from the group that is its sender's session.
  MlsResult<void> check_session_sender(std::string_view group_id, std::string_view sender_id) const;
  MlsResult<void> enforce_commit_authorization(const rfc9420::Group& group, std::string_view group_id,
                                               const rfc9420::CommitSummary& commit, std::string_view committer);

  // Welcomes.
  MlsResult<MlsGroupInfo> install_from_welcome(const WelcomeMessage& record, bool adopt,
                                               bool require_inviter_signer = false);
  MlsResult<void> check_group_welcome_signer(const rfc9420::StagedWelcome& staged, std::string_view inviter) const;
  MlsResult<void> check_session_tree(const rfc9420::StagedWelcome& staged, std::string_view inviter) const;

  std::string user_id_;
  // Every record the manager reads and writes goes through the holds.
  std::shared_ptr<HeldWrites> storage_;
  std::shared_ptr<MlsStorageAdapter> adapter_;
  base::Env& env_;
  std::atomic<bool> commit_enforcement_{false};
  base::RwLock<std::optional<CredentialWithKey>> credential_;
  base::RwLock<std::optional<rfc9420::SignatureKeyPair>> signer_;
  // The identity key as `sign` uses it, made from the seed at its first
  // signature and kept, so that a signature costs no key derivation; it
  // goes (and its key is wiped) when the identity is loaded again and with
  // the manager.
  mutable base::Mutex<std::optional<crypto::Ed25519Signer>> identity_signer_;
  // Session ids by peer (session_id_for), at most kSessionIdsKept, all
  // forgotten when full.
  static constexpr std::size_t kSessionIdsKept = 256;
  mutable base::Mutex<std::map<std::string, std::string, std::less<>>> session_ids_;
  // One lock per group id, kept while someone holds it.
  base::Mutex<std::map<std::string, std::weak_ptr<std::recursive_mutex>>> group_locks_;
  LoadedGroups loaded_;
  GroupFrameKeys recent_frame_keys_;
  // The groups given back to memory during the open hold: a commit that
  // fails drops them, as their state never reached storage.
  base::Mutex<std::vector<std::string>> kept_while_held_;
  // The frames inner levels of the open hold committed.
  base::Mutex<std::vector<OutboundFrame>> frames_while_held_;
  struct UnfinishedChange {
    std::string key;
    std::vector<OutboundFrame> frames;
  };
  base::Mutex<std::vector<UnfinishedChange>> unfinished_;
  // Changes recorded whose records could not all be written when made.
  base::Mutex<std::vector<std::string>> unapplied_;
  std::atomic<std::uint64_t> next_change_{1};
  // The push path and its neighbours hand out one package at a time; the
  // index is read and changed only under it.
  std::recursive_mutex pool_mutex_;
  PushPoolIndex push_index_;
};

class MlsManager::GroupLock {
 public:
  explicit GroupLock(std::shared_ptr<std::recursive_mutex> m) : mutex_(std::move(m)), lock_(*mutex_) {}

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
  std::unique_lock<std::recursive_mutex> lock_;
};

struct MlsManager::TakenSession {
  std::string id;
  GroupLock lock;
  LoadedGroup group;
};

}  // namespace kestrane::mls
