// Joining a group from a Welcome.

#include <algorithm>

#include "rfc9420/group.h"
#include "rfc9420/transcript.h"

namespace rfc9420 {
namespace {

namespace tm = tree_math;

// Both labels are mixed into the cryptographic operation, so they have to match the sender's byte
// for byte. A changed letter makes every Welcome fail to verify or decrypt.
constexpr std::string_view kJoinGroupInfoLabel = "GroupInfoTBS";
constexpr std::string_view kJoinWelcomeLabel = "Welcome";

}  // namespace

// Works from the outside in: pick our entry, open the group secrets, use them to open the
// GroupInfo, then tie tree, signature and confirmation tag together before building the state.
// Nothing is written to storage here, so a failure leaves no half-joined group behind.
Result<StagedWelcome> StagedWelcome::stage(
    const Welcome& welcome, const std::function<Result<std::optional<KeyPackageWithKeys>>(ByteView ref)>& find,
    const std::optional<RatchetTree>& ratchet_tree, GroupOptions config) {
  if (auto ok = check_group_config(config); !ok) return std::unexpected(ok.error());
  auto found_suite = CipherSuite::from_id(welcome.cipher_suite);
  if (!found_suite) return std::unexpected(found_suite.error());
  const CipherSuite& suite = *found_suite;

  const EncryptedGroupSecrets* ours = nullptr;
  std::optional<KeyPackageWithKeys> bundle;
  // The first entry that find() has a bundle for wins. An empty result moves on to the next entry,
  // while a lookup error ends the join at once.
  for (const auto& entry : welcome.secrets) {
    auto lookup = find(entry.new_member);
    if (!lookup) return std::unexpected(lookup.error());
    if (*lookup) {
      ours = &entry;
      bundle = std::move(*lookup);
      break;
    }
  }
  if (!ours) return fail(ErrorCode::NoMatchingKeyPackage, "the Welcome names none of our key packages");
  if (bundle->key_package.cipher_suite != suite.id()) {
    return fail(ErrorCode::InvalidMessage, "Welcome and key package differ in cipher suite");
  }

  // The encrypted GroupInfo is passed as the context of this decryption, so the secrets open only
  // beside the exact GroupInfo they were sent with.
  auto plain = suite.decrypt_with_label(bundle->init_private_key, kJoinWelcomeLabel, welcome.encrypted_group_info,
                                        ours->encrypted_group_secrets);
  if (!plain) return fail(ErrorCode::Crypto, "group secrets do not decrypt");
  auto secrets = decode<GroupSecrets>(*plain);
  if (!secrets) return std::unexpected(secrets.error());
  if (!secrets->psks.empty()) return fail(ErrorCode::Unsupported, "PSKs in a Welcome are not supported");

  // With no PSKs, the PSK input is a string of hash_size zero bytes, 32 for SHA-256. The same
  // value has to enter the welcome secret here and the epoch secret below.
  const Bytes zero(suite.hash_size(), 0);
  const SecretBytes joiner{ByteView(secrets->joiner_secret)};
  kestrane::crypto::secure_zero(secrets->joiner_secret);
  const WelcomeKey key = derive_welcome_key(suite, derive_welcome_secret(suite, joiner, zero));
  auto info_bytes = suite.open(key.key, key.nonce, {}, welcome.encrypted_group_info);
  if (!info_bytes) return fail(ErrorCode::Crypto, "GroupInfo does not decrypt");
  auto info = decode<GroupInfo>(*info_bytes);
  if (!info) return std::unexpected(info.error());
  const GroupContext& context = info->group_context;
  if (context.version != kMls10 || context.cipher_suite != suite.id()) {
    return fail(ErrorCode::InvalidMessage, "GroupInfo names another version or cipher suite");
  }
  if (!extension_types_unique(info->extensions) || !extension_types_unique(context.extensions)) {
    return fail(ErrorCode::InvalidMessage, "GroupInfo lists an extension type twice");
  }

  RatchetTree tree;
  // A tree inside the GroupInfo takes precedence; the caller's tree is used when that extension is
  // absent.
  if (const Extension* ext = find_extension(info->extensions, extension_type::kRatchetTree)) {
    auto nodes = decode<RatchetTreeNodes>(ext->extension_data);
    if (!nodes) return std::unexpected(nodes.error());
    auto built = RatchetTree::from_nodes(*nodes);
    if (!built) return std::unexpected(built.error());
    tree = std::move(*built);
  } else if (ratchet_tree) {
    tree = *ratchet_tree;
  } else {
    return fail(ErrorCode::InvalidArgument, "the Welcome carries no ratchet tree and none was given");
  }
  // Either source may hand over an unrelated tree. Matching the hash in the GroupContext comes
  // first because the signer's key is then read from this tree.
  if (tree.tree_hash(suite) != context.tree_hash) {
    return fail(ErrorCode::InvalidTree, "ratchet tree does not match the group's tree hash");
  }
  auto valid = validate_tree(suite, tree, context.group_id);
  if (!valid) return std::unexpected(valid.error());

  const LeafNode* signer = tree.leaf(info->signer);
  if (!signer) return fail(ErrorCode::InvalidMessage, "GroupInfo signer is not in the tree");
  if (!suite.verify_with_label(signer->signature_key, kJoinGroupInfoLabel, info->to_be_signed(), info->signature)) {
    return fail(ErrorCode::InvalidSignature, "GroupInfo signature does not verify");
  }

  std::optional<LeafIndex> own;
  // The match is on the whole leaf, signature included, so sharing just a credential or a key is
  // not enough. Blank leaves are skipped.
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (leaf && *leaf == bundle->key_package.leaf_node) {
      own = i;
      break;
    }
  }
  if (!own) return fail(ErrorCode::InvalidMessage, "our key package's leaf is not in the tree");

  Group::State s;
  s.suite = suite;
  s.config = config;
  s.context = context;
  s.tree = std::move(tree);
  s.own_leaf = *own;
  // The confirmation key comes out of this derivation, so the tag check proves that our joiner
  // secret and context lead to the sender's epoch.
  s.secrets = derive_epoch_secrets(suite, derive_epoch_secret(suite, joiner, zero, s.context));
  if (!verify_confirmation_tag(suite, s.secrets.confirmation_key, s.context.confirmed_transcript_hash,
                               info->confirmation_tag)) {
    return fail(ErrorCode::InvalidConfirmationTag, "GroupInfo confirmation tag does not verify");
  }
  s.confirmation_tag = info->confirmation_tag;
  s.interim_transcript_hash = interim_transcript_hash(suite, s.context.confirmed_transcript_hash, s.confirmation_tag);
  s.keys[tm::leaf_to_node(*own)] =
      NodeKey{bundle->key_package.leaf_node.encryption_key, std::move(bundle->encryption_private_key)};
  // The path secret belongs to the lowest node above both us and the signer. For leaves 0 and 2,
  // which are nodes 0 and 4, that is node 3. The derivation reads s.tree, since the local tree was
  // moved from above.
  if (secrets->path_secret) {
    if (info->signer == *own) return fail(ErrorCode::InvalidMessage, "GroupInfo signed by the joiner itself");
    const NodeIndex ancestor = tm::common_ancestor(tm::leaf_to_node(*own), tm::leaf_to_node(info->signer));
    auto path = derive_path_from(suite, s.tree, info->signer, ancestor, secrets->path_secret->path_secret);
    kestrane::crypto::secure_zero(secrets->path_secret->path_secret);
    if (!path) return std::unexpected(path.error());
    for (auto& [index, k] : path->new_keys) s.keys[index] = std::move(k);
  }
  s.secret_tree.emplace(suite, s.secrets.encryption_secret, s.tree.leaf_count(), config.sender_ratchet);
  s.status = GroupStatus::Operational;

  StagedWelcome out(std::move(s));
  out.signer_ = info->signer;
  out.key_package_ref_ = ours->new_member;
  return out;
}

std::vector<std::optional<Member>> StagedWelcome::leaves() const { return members_of(state_.tree); }

Group StagedWelcome::install() && { return Group(std::move(state_)); }

// Removal comes before storing, so a failed removal returns with nothing of the group written.
Result<Group> StagedWelcome::install_into(StorageProvider& storage) && {
  if (auto removed = delete_key_package_bundle(storage, key_package_ref_); !removed) {
    return std::unexpected(removed.error());
  }
  Group group(std::move(state_));
  if (auto stored = group.store(storage); !stored) return std::unexpected(stored.error());
  return group;
}

}  // namespace rfc9420
