#pragma once

// One member's view of an MLS group: creation, commits by value (Add,
// Remove, and path-only updates), Welcome creation and joining, processing
// of received messages, application messages, and its persisted state.
//
// Refused with Unsupported: application data in PublicMessages, external
// senders and joins, PSK and ReInit proposals, proposals by reference, and
// messages of past epochs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/credential.h"
#include "rfc9420/framing.h"
#include "rfc9420/key_package_validation.h"
#include "rfc9420/key_schedule.h"
#include "rfc9420/ratchet_tree.h"
#include "rfc9420/secret_tree.h"
#include "rfc9420/signature_key_cache.h"
#include "rfc9420/storage.h"
#include "rfc9420/treekem.h"

namespace rfc9420 {

// Application data and authenticated data of one message stay well below
// the 1 GiB a length prefix can describe.
inline constexpr std::size_t kMaxMessageData = std::size_t{1} << 28;

// Which handshake messages a group accepts: any wire format, or only
// PrivateMessages (a PublicMessage commit or proposal is then refused).
enum class IncomingWireFormat : std::uint8_t { Any = 0, CiphertextOnly = 1 };

// Every encryption pads to a multiple of the block, allocating it: a block
// past any message this library sends buys nothing and can exhaust memory.
inline constexpr std::size_t kMaxPaddingBlock = std::size_t{1} << 16;

struct GroupOptions {
  SecretTreeSettings sender_ratchet;  // 32 and 1000 by default
  IncomingWireFormat incoming = IncomingWireFormat::Any;
  std::size_t padding_block = 0;  // at most kMaxPaddingBlock
  // Whether Welcomes carry the ratchet tree in a ratchet_tree extension.
  bool ratchet_tree_extension = true;

  bool operator==(const GroupOptions&) const = default;
};

// Refuses a padding block over kMaxPaddingBlock and a sender ratchet window
// over kMaxRatchetWindow (InvalidArgument).
Result<void> check_group_config(const GroupOptions& config);

enum class GroupStatus : std::uint8_t { Operational = 0, OwnCommitPending = 1, ExternalCommitPending = 2, Inactive = 3 };

// A leaf as the group shows it.
struct Member {
  LeafIndex index = 0;
  Credential credential;
  Bytes signature_key;
  Bytes encryption_key;
};

struct LeafOptions {
  Lifetime lifetime;
  Capabilities capabilities;
  Extensions extensions;
};

// A key package a commit adds: one validated when it arrived, or one the
// commit validates itself.
class KeyPackageToAdd {
 public:
  KeyPackageToAdd(KeyPackage key_package) : key_package_(std::move(key_package)) {}
  KeyPackageToAdd(ValidatedKeyPackage key_package) : key_package_(std::move(key_package).take()), validated_(true) {}

  const KeyPackage& key_package() const { return key_package_; }
  bool validated() const { return validated_; }

 private:
  KeyPackage key_package_;
  bool validated_ = false;
};

struct CommitRequest {
  std::vector<KeyPackageToAdd> adds;
  std::vector<LeafIndex> removes;
  std::optional<Extensions> group_context_extensions;
  // An update path is always sent when the proposals require one; with only
  // Adds (or nothing) this decides. An empty commit always carries one.
  bool include_path = true;
  Bytes authenticated_data;
};

// What a commit exposes before it is merged or dropped.
struct CommitSummary {
  LeafIndex committer = 0;
  std::vector<KeyPackage> added;          // in commit order
  std::vector<LeafIndex> added_at;        // the leaf each Add took
  std::vector<LeafIndex> removed;
  std::optional<Extensions> group_context_extensions;
  std::optional<LeafNode> path_leaf;      // the committer's new leaf
  bool removes_self = false;              // this member is removed by it
};

struct StagedCommit;

struct CommitResult {
  MlsMessage commit;                // a PrivateMessage
  std::optional<MlsMessage> welcome;
  std::optional<GroupInfo> group_info;
};

// Application data, which may lie inside the larger buffer it was checked
// in (the bytes its signature covers).
class ApplicationMessage {
 public:
  ApplicationMessage() = default;
  explicit ApplicationMessage(Bytes data) : buffer_(std::move(data)), size_(buffer_.size()) {}
  ApplicationMessage(Bytes buffer, std::size_t offset, std::size_t size);

  ByteView data() const { return ByteView(buffer_).subspan(offset_, size_); }
  // The data as bytes of its own: the buffer itself when it holds nothing else.
  Bytes take_data() &&;

 private:
  Bytes buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};
struct ProposalMessage {
  Proposal proposal;
};

struct ProcessedMessage {
  LeafIndex sender = 0;
  Credential credential;  // the sender's, from its leaf
  Bytes authenticated_data;
  std::variant<ApplicationMessage, ProposalMessage, std::shared_ptr<StagedCommit>> content;
};

class StagedWelcome;

class Group {
 public:
  // A one-member group at epoch 0.
  static Result<Group> create(const CipherSuite& suite, Bytes group_id, const Credential& credential,
                              const SignatureKeyPair& signer, const LeafOptions& leaf, Extensions extensions,
                              GroupOptions config, Random random);

  // Queries.
  const CipherSuite& suite() const { return state_.suite; }
  const Bytes& group_id() const { return state_.context.group_id; }
  std::uint64_t epoch() const { return state_.context.epoch; }
  LeafIndex own_leaf_index() const { return state_.own_leaf; }
  const GroupContext& context() const { return state_.context; }
  const Extensions& extensions() const { return state_.context.extensions; }
  const RatchetTree& tree() const { return state_.tree; }
  const GroupOptions& config() const { return state_.config; }
  GroupStatus status() const { return state_.status; }
  bool active() const { return state_.status != GroupStatus::Inactive; }
  // Every leaf slot: a member, or nothing for a blank.
  std::vector<std::optional<Member>> leaves() const;
  std::optional<Member> member(LeafIndex leaf) const;
  ByteView epoch_authenticator() const { return state_.secrets.epoch_authenticator; }
  Result<SecretBytes> export_secret(std::string_view label, ByteView context, std::size_t length) const;

  // Builds, signs and encrypts a commit and stages the epoch it opens.
  Result<CommitResult> commit(const CommitRequest& options, const SignatureKeyPair& signer, Random random);
  Result<void> merge_pending_commit();
  void clear_pending_commit();
  bool has_pending_commit() const { return pending_ != nullptr; }
  const CommitSummary* pending_commit() const;

  // Application data as a PrivateMessage.
  Result<MlsMessage> encrypt(ByteView plaintext, const SignatureKeyPair& signer, ByteView authenticated_data,
                             Random random);

  // A PublicMessage or PrivateMessage of this group and epoch: decrypts and
  // authenticates it; a commit comes back staged, for `merge_staged_commit`.
  // WrongEpoch marks a message of another epoch.
  Result<ProcessedMessage> process(const MlsMessage& message);
  // The same for a PrivateMessage read in place; application data is
  // decrypted straight into the bytes its signature is checked over.
  Result<ProcessedMessage> process(const PrivateMessageView& message);
  Result<void> merge_staged_commit(const StagedCommit& commit);

  // Persistence: every group-scoped record, then this epoch's key pairs
  // (and the removal of the previous epoch's). An own commit still pending
  // is never written: the stored state is the one before it, operational.
  Result<void> store(StorageProvider& storage) const;
  // Only the message secrets: all that encrypting or decrypting an
  // application message (or reading a proposal) changes. Written with the
  // sending reservation below, when there is one.
  Result<void> store_message_secrets(StorageProvider& storage) const;
  // Sealing ahead of storage. An application message may leave only once
  // the stored state has this member's sending ratchet past the message's
  // generation. When it has not, the message secrets are written with the
  // ratchet `batch` generations ahead, and the next `batch` messages need no
  // write for their keys. A reload after a crash starts past the batch, so no
  // key is used twice; the receiver sees a gap of fewer than `batch`
  // generations, which must stay within its window. A failed write reserves
  // nothing.
  Result<void> reserve_sending(StorageProvider& storage, std::uint32_t batch);
  // Generations reserved and not used yet.
  std::uint32_t sending_reserved() const;
  // Writes the message secrets as memory holds them, giving back what is
  // reserved and unused, so that a reload skips nothing. Nothing to write
  // without a reservation.
  Result<void> release_sending(StorageProvider& storage);
  // Nothing when a needed record is missing.
  static Result<std::optional<Group>> load(StorageProvider& storage, ByteView group_id);
  // Removes every record of the group: the group-scoped ones in a fixed
  // order, then the given epoch's key pairs. Works on key texts alone, so it
  // serves groups whose records no longer load.
  static Result<void> erase(StorageProvider& storage, ByteView group_id, std::uint64_t epoch, LeafIndex own_leaf);
  // The same for a group whose records do not load: its epoch and own leaf
  // are read from the context and leaf-index records when those still parse
  // (then that epoch's key pairs go too); the group-scoped records go anyway.
  static Result<void> erase_by_key(StorageProvider& storage, ByteView group_id);

  struct State {
    CipherSuite suite = CipherSuite::suite1();
    GroupOptions config;
    GroupContext context;
    RatchetTree tree;
    Bytes interim_transcript_hash;
    Bytes confirmation_tag;
    LeafIndex own_leaf = 0;
    EpochSecrets secrets;
    std::optional<SecretTree> secret_tree;
    NodeKeys keys;
    GroupStatus status = GroupStatus::Operational;
  };

 private:
  friend class StagedWelcome;
  friend struct StagedCommit;
  explicit Group(State state) : state_(std::move(state)) {}

  Result<std::shared_ptr<StagedCommit>> stage_commit(const AuthenticatedContent& content);
  Result<AuthenticatedContent> open(const MlsMessage& message);
  Result<AuthenticatedContent> open_private(const PrivateMessageView& message);
  // The sender's leaf and signature check of opened content.
  Result<kestrane::crypto::Ed25519Verifier*> sender_verifier(LeafIndex sender);
  // `content` once its signature checks against its sender's leaf.
  Result<AuthenticatedContent> verified_by_sender(Result<AuthenticatedContent> content);
  Result<ProcessedMessage> processed(AuthenticatedContent content);

  State state_;
  std::shared_ptr<StagedCommit> pending_;
  SignatureKeyCache signature_keys_;
};

struct StagedCommit {
  CommitSummary summary;
  Group::State next;  // the state the merge installs
  std::uint64_t from_epoch = 0;
  Bytes group_id;
};

// A Welcome decrypted and checked but not yet joined.
class StagedWelcome {
 public:
  // Finds our key package through `find` (by KeyPackageRef), decrypts the
  // group secrets and GroupInfo, and validates the tree (from the
  // ratchet_tree extension, else `ratchet_tree`) and the GroupInfo.
  static Result<StagedWelcome> stage(
      const Welcome& welcome,
      const std::function<Result<std::optional<KeyPackageWithKeys>>(ByteView ref)>& find,
      const std::optional<RatchetTree>& ratchet_tree = std::nullopt, GroupOptions config = {});

  const Bytes& group_id() const { return state_.context.group_id; }
  std::uint64_t epoch() const { return state_.context.epoch; }
  const Extensions& extensions() const { return state_.context.extensions; }
  const RatchetTree& tree() const { return state_.tree; }
  LeafIndex own_leaf_index() const { return state_.own_leaf; }
  LeafIndex signer() const { return signer_; }
  std::vector<std::optional<Member>> leaves() const;
  // The KeyPackageRef of the key package it consumed.
  const Bytes& key_package_ref() const { return key_package_ref_; }

  Group install() &&;
  // Installs and persists: deletes the consumed key package's record (and
  // with it its private keys), then stores the group.
  Result<Group> install_into(StorageProvider& storage) &&;

 private:
  explicit StagedWelcome(Group::State state) : state_(std::move(state)) {}
  Group::State state_;
  LeafIndex signer_ = 0;
  Bytes key_package_ref_;
};

// Key-package bundles in storage, under their KeyPackageRef.
Result<void> store_key_package_bundle(StorageProvider& storage, const CipherSuite& suite,
                                      const KeyPackageWithKeys& bundle);
Result<std::optional<KeyPackageWithKeys>> load_key_package_bundle(StorageProvider& storage, ByteView ref);
Result<void> delete_key_package_bundle(StorageProvider& storage, ByteView ref);

// The members of a tree, blanks as nothing.
std::vector<std::optional<Member>> members_of(const RatchetTree& tree);

}  // namespace rfc9420
