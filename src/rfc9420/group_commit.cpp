// Commits: applying proposals, creating and signing our own commits with
// their Welcome, and staging commits received from other members.

#include <algorithm>

#include "rfc9420/group.h"
#include "rfc9420/message_protection.h"
#include "rfc9420/transcript.h"

namespace rfc9420 {
namespace {

namespace tm = tree_math;

// Both labels become part of what is signed or encrypted, so a peer that uses another string
// rejects our GroupInfo or cannot open our Welcome.
constexpr std::string_view kGroupInfoLabel = "GroupInfoTBS";
constexpr std::string_view kWelcomeLabel = "Welcome";

bool has_removed(const std::vector<LeafIndex>& removes, LeafIndex leaf) {
  return std::find(removes.begin(), removes.end(), leaf) != removes.end();
}

// Applies the proposals of a commit in RFC order (extensions, removes,
// adds) to `next`, filling `summary`; returns the leaves the adds took.
// `validated[i]` marks an Add whose key package was validated before.
Result<std::vector<LeafIndex>> apply_proposals(Group::State& next, const std::vector<Proposal>& proposals,
                                               LeafIndex committer, CommitSummary& summary,
                                               const std::vector<bool>& validated = {}) {
  auto invalid = [](std::string message) { return fail(ErrorCode::InvalidMessage, std::move(message)); };
  // Points into `proposals`, which stays unchanged for the whole call, so the key packages are not
  // copied just to be sorted.
  std::vector<const Add*> adds;
  std::vector<LeafIndex> removes;
  // The first pass sorts proposals by type and rejects what cannot be committed. `next` is not
  // touched until the loop ends, whatever order the sender listed them in.
  for (const auto& p : proposals) {
    if (const auto* add = std::get_if<Add>(&p.body)) {
      adds.push_back(add);
    } else if (const auto* remove = std::get_if<Remove>(&p.body)) {
      if (has_removed(removes, remove->removed)) return invalid("leaf removed twice");
      removes.push_back(remove->removed);
    } else if (const auto* gce = std::get_if<GroupContextExtensions>(&p.body)) {
      if (summary.group_context_extensions) return invalid("two GroupContextExtensions proposals");
      if (!extension_types_unique(gce->extensions)) return invalid("group extensions list a type twice");
      summary.group_context_extensions = gce->extensions;
    } else if (std::holds_alternative<Update>(p.body)) {
      return invalid("an Update proposal cannot be committed by value");
    } else if (std::holds_alternative<PreSharedKey>(p.body)) {
      return fail(ErrorCode::Unsupported, "PSK proposals are not supported");
    } else if (std::holds_alternative<ReInit>(p.body)) {
      return fail(ErrorCode::Unsupported, "ReInit proposals are not supported");
    } else {
      return fail(ErrorCode::Unsupported, "external joins are not supported");
    }
  }
  // The new list replaces the old one as a whole, it is not merged. It is set before the
  // capability checks below, so staying members and newcomers are both measured against the
  // extensions of the new epoch.
  if (summary.group_context_extensions) next.context.extensions = *summary.group_context_extensions;
  // Removes run before adds because an add takes a blank leaf when there is one: a commit that
  // removes leaf 1 and adds one member can seat the newcomer at leaf 1.
  for (LeafIndex leaf : removes) {
    if (leaf == committer) return invalid("a commit cannot remove its committer");
    if (!next.tree.leaf(leaf)) return invalid("Remove of blank leaf " + std::to_string(leaf));
    next.tree.remove_leaf(leaf);
    summary.removed.push_back(leaf);
    // Only a received commit can set this. In our own commit the committer is own_leaf, which the
    // check above has already refused.
    if (leaf == next.own_leaf) summary.removes_self = true;
  }
  // New context extensions must be supported by every member who stays.
  if (summary.group_context_extensions) {
    // Removed leaves are blank by now and skipped, and newcomers are not in the tree yet. They get
    // the same check one by one in the loop below.
    for (LeafIndex i = 0; i < next.tree.leaf_count(); ++i) {
      const LeafNode* member = next.tree.leaf(i);
      if (!member) continue;
      auto supported = check_group_capabilities(member->capabilities, next.context.extensions);
      if (!supported) return invalid("GroupContextExtensions: leaf " + std::to_string(i) + ": " +
                                     supported.error().message);
    }
  }
  std::vector<LeafIndex> joiners;
  for (std::size_t i = 0; i < adds.size(); ++i) {
    const Add* add = adds[i];
    // The flags count adds, not proposals, and a missing flag means not validated. With validated
    // = {true} and two adds, the first skips validation and the second is validated. stage_commit
    // passes no flags, so each key package in a received commit is validated.
    if (i >= validated.size() || !validated[i]) {
      auto valid = validate_key_package(next.suite, add->key_package, std::nullopt);
      if (!valid) return std::unexpected(valid.error());
    }
    auto supported = check_group_capabilities(add->key_package.leaf_node.capabilities, next.context.extensions);
    if (!supported) return invalid("Add: " + supported.error().message);
    // The tree already holds the adds handled before this one, so a newcomer is compared with the
    // other newcomers of the same commit as well as with the members.
    auto in_tree = validate_leaf_in_tree(add->key_package.leaf_node, next.tree, std::nullopt);
    if (!in_tree) return std::unexpected(in_tree.error());
    const LeafIndex at = next.tree.add_leaf(add->key_package.leaf_node);
    // Tested after the insert, when the real leaf count is known. The oversized tree exists only
    // in the caller's staged copy, which is dropped on failure.
    if (next.tree.leaf_count() > kMaxTreeLeaves) return invalid("the group would exceed its size limit");
    // The returned leaves, summary.added and summary.added_at stay parallel. commit() relies on
    // this when it pairs joiners[i] with summary.added[i] for the Welcome.
    joiners.push_back(at);
    summary.added.push_back(add->key_package);
    summary.added_at.push_back(at);
  }
  return joiners;
}

// Everything of the new epoch that follows from the commit secret and the
// confirmed transcript hash.
void enter_epoch(Group::State& next, ByteView init_secret, ByteView commit_secret, SecretBytes& joiner_out) {
  const CipherSuite& suite = next.suite;
  // Fills the PSK input of the key schedule, which has no other value here because PSK proposals
  // are refused. The Welcome key in commit() has to be derived with the same input.
  const Bytes zero(suite.hash_size(), 0);
  // next.context must be final here, with the new epoch, tree hash, extensions and confirmed
  // transcript hash. A field changed afterwards would leave this member with secrets that nobody
  // else derives.
  joiner_out = derive_joiner_secret(suite, init_secret, commit_secret, next.context);
  next.secrets = derive_epoch_secrets(suite, derive_epoch_secret(suite, joiner_out, zero, next.context));
  // Sized by the tree after removes and adds, so that each leaf of the new epoch has its ratchets.
  next.secret_tree.emplace(suite, next.secrets.encryption_secret, next.tree.leaf_count(), next.config.sender_ratchet);
}

}  // namespace

// Builds the next epoch in a staged copy of state_ and keeps it in pending_ only when everything
// has succeeded. A failure on the way leaves no pending commit and the status Operational. The
// order is forced by the data: proposals, path, signature, transcript hash, epoch secrets,
// confirmation tag, then encryption and the Welcome.
Result<CommitResult> Group::commit(const CommitRequest& options, const SignatureKeyPair& signer, Random random) {
  if (state_.status == GroupStatus::Inactive) return fail(ErrorCode::Inactive, "this member was removed");
  if (pending_ || state_.status != GroupStatus::Operational) {
    return fail(ErrorCode::InvalidArgument, "an own commit is already pending");
  }
  if (options.authenticated_data.size() > kMaxMessageData) {
    return fail(ErrorCode::InvalidArgument, "authenticated data too large");
  }
  const CipherSuite& suite = state_.suite;
  std::vector<Proposal> proposals;
  if (options.group_context_extensions) {
    proposals.push_back(Proposal{GroupContextExtensions{*options.group_context_extensions}});
  }
  for (LeafIndex leaf : options.removes) {
    if (leaf == state_.own_leaf) return fail(ErrorCode::InvalidArgument, "a member cannot remove itself");
    proposals.push_back(Proposal{Remove{leaf}});
  }
  // Gets one entry per Add in the order the adds are pushed, which is how apply_proposals looks
  // them up.
  std::vector<bool> validated;
  for (const auto& add : options.adds) {
    proposals.push_back(Proposal{Add{add.key_package()}});
    validated.push_back(add.validated());
  }

  auto staged = std::make_shared<StagedCommit>();
  staged->from_epoch = state_.context.epoch;
  staged->group_id = state_.context.group_id;
  staged->summary.committer = state_.own_leaf;
  State& next = staged->next;
  next = state_;
  auto joiners = apply_proposals(next, proposals, state_.own_leaf, staged->summary, validated);
  if (!joiners) {
    Failure e = joiners.error();
    // Here a bad proposal comes from our caller's request and not from a peer's message, so the
    // code changes. Others, such as Unsupported, pass through as they are.
    if (e.code == ErrorCode::InvalidMessage) e.code = ErrorCode::InvalidArgument;
    return std::unexpected(std::move(e));
  }
  // Only a commit made purely of adds may go without a path. Two adds with include_path off give
  // none, while one remove, new extensions or an empty commit force one. stage_commit holds
  // received commits to the same rule.
  const bool path_needed = options.include_path || !options.removes.empty() ||
                           options.group_context_extensions.has_value() || proposals.empty();

  // Raised before the path is made, because the path secrets are encrypted under the context of
  // the new epoch.
  next.context.epoch += 1;
  Commit commit;
  for (auto& p : proposals) commit.proposals.push_back(ProposalOrRef{std::move(p)});
  // The group's kept signer: the leaf, the commit and its GroupInfo are
  // signed without importing the key again for each.
  auto signing_key = signature_keys_.signer(signer.private_key);
  if (!signing_key) return std::unexpected(signing_key.error());
  // Without a path this fixed value of hash length enters the key schedule. stage_commit starts
  // from the same one, so both sides agree.
  SecretBytes commit_secret{ByteView(Bytes(suite.hash_size(), 0))};
  std::optional<CreatedPath> created;
  if (path_needed) {
    // The joiners are passed along because they cannot read the path in this commit. They receive
    // their path secret through the Welcome instead.
    auto path = create_update_path(suite, next.tree, next.own_leaf, *next.tree.leaf(next.own_leaf),
                                   **signing_key, next.context, *joiners, random);
    if (!path) return std::unexpected(path.error());
    created = std::move(*path);
    commit_secret = created->commit_secret;
    // Replaces the whole map, unlike stage_commit, which merges: the committer renews the key of
    // its leaf and of the nodes above it.
    next.keys = created->new_keys;
    commit.path = created->path;
    staged->summary.path_leaf = created->path.leaf_node;
  } else {
    // The proposals changed the tree, so its hash must be refreshed before the key schedule reads
    // the context.
    next.context.tree_hash = next.tree.tree_hash(suite);
  }
  prune_node_keys(next.keys, next.tree);

  FramedContent framed;
  framed.group_id = state_.context.group_id;
  // A commit belongs to the epoch it ends. With the group at epoch 7, the frame and the signature
  // use 7 while next.context already says 8.
  framed.epoch = state_.context.epoch;
  framed.sender = Sender::member(state_.own_leaf);
  framed.authenticated_data = options.authenticated_data;
  framed.content = std::move(commit);
  AuthenticatedContent content =
      sign_content(suite, WireFormat::PrivateMessage, std::move(framed), state_.context, **signing_key);

  // Needs the signed content, since the confirmed hash covers the signature. The confirmation tag
  // comes later because its key depends on this hash, and only the interim hash takes it in.
  next.context.confirmed_transcript_hash =
      confirmed_transcript_hash(suite, state_.interim_transcript_hash, content);
  SecretBytes joiner;
  enter_epoch(next, state_.secrets.init_secret, commit_secret, joiner);
  next.confirmation_tag =
      make_confirmation_tag(suite, next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  content.auth.confirmation_tag = next.confirmation_tag;
  next.interim_transcript_hash =
      interim_transcript_hash(suite, next.context.confirmed_transcript_hash, next.confirmation_tag);
  next.status = GroupStatus::Operational;

  CommitResult result;
  // The commit travels under the old epoch's keys.
  auto message = protect_private_message(suite, content, *state_.secret_tree, state_.secrets.sender_data_secret,
                                         {state_.config.padding_block}, random);
  if (!message) return std::unexpected(message.error());
  result.commit = MlsMessage{kMls10, std::move(*message)};

  if (!joiners->empty()) {
    GroupInfo info;
    info.group_context = next.context;
    // When the option is off, the GroupInfo carries no tree and the joiner has to get it some
    // other way.
    if (next.config.ratchet_tree_extension) {
      info.extensions.push_back(Extension{extension_type::kRatchetTree, next.tree.encoded_nodes()});
    }
    info.confirmation_tag = next.confirmation_tag;
    info.signer = next.own_leaf;
    // The ratchet tree makes this large: its encoding is made once, signed,
    // then completed with the signature.
    Bytes group_info_bytes = info.to_be_signed();
    info.signature = suite.sign_with_label(**signing_key, kGroupInfoLabel, group_info_bytes);
    // The signature is the last field of a GroupInfo, so appending it with its length prefix
    // completes the encoding. A 64-byte Ed25519 signature adds 66 bytes, two of them the prefix.
    TlsWriter signature;
    signature.opaque(info.signature);
    group_info_bytes.insert(group_info_bytes.end(), signature.bytes().begin(), signature.bytes().end());

    const Bytes zero(suite.hash_size(), 0);
    const WelcomeKey key = derive_welcome_key(suite, derive_welcome_secret(suite, joiner, zero));
    Welcome welcome;
    welcome.cipher_suite = suite.id();
    // The GroupInfo is encrypted once for all joiners, under a key that follows from the joiner
    // secret. Only the small GroupSecrets are encrypted per joiner.
    auto sealed = suite.seal(key.key, key.nonce, {}, group_info_bytes);
    if (!sealed) return std::unexpected(sealed.error());
    welcome.encrypted_group_info = std::move(*sealed);
    for (std::size_t i = 0; i < joiners->size(); ++i) {
      const KeyPackage& kp = staged->summary.added[i];
      GroupSecrets secrets;
      secrets.joiner_secret.assign(joiner.view().begin(), joiner.view().end());
      if (created) {
        // A joiner gets the path secret of the lowest node it shares with us and derives those
        // above from it. With us at leaf 0 and the joiner at leaf 2, the node indices are 0 and 4
        // and the shared node is 3. If that node is not on the created path, no path secret is
        // sent.
        const NodeIndex ancestor = tm::common_ancestor(tm::leaf_to_node((*joiners)[i]), tm::leaf_to_node(next.own_leaf));
        const auto at = std::find(created->path_nodes.begin(), created->path_nodes.end(), ancestor);
        if (at != created->path_nodes.end()) {
          const SecretBytes& ps = created->path_secrets[static_cast<std::size_t>(at - created->path_nodes.begin())];
          secrets.path_secret = PathSecret{Bytes(ps.view().begin(), ps.view().end())};
        }
      }
      Bytes plain = encode(secrets);
      kestrane::crypto::secure_zero(secrets.joiner_secret);
      if (secrets.path_secret) kestrane::crypto::secure_zero(secrets.path_secret->path_secret);
      // The encrypted GroupInfo serves as context and ties these secrets to it, so it must be set
      // before this loop.
      auto ct = suite.encrypt_with_label(kp.init_key, kWelcomeLabel, welcome.encrypted_group_info, plain, random);
      // Wiped before the result is checked, so a failed encryption leaves no plaintext behind
      // either.
      kestrane::crypto::secure_zero(plain);
      if (!ct) return std::unexpected(ct.error());
      // The reference tells a joiner which entry is its own. It is made as in
      // store_key_package_bundle, so it also finds the stored private keys.
      welcome.secrets.push_back(EncryptedGroupSecrets{suite.make_key_package_ref(encode(kp)), std::move(*ct)});
    }
    result.welcome = MlsMessage{kMls10, std::move(welcome)};
    result.group_info = std::move(info);
  }

  // Nothing after this can fail, so the staged commit and the status change together.
  pending_ = std::move(staged);
  state_.status = GroupStatus::OwnCommitPending;
  return result;
}

// Repeats the committer's computation from the receiving side and returns the result without
// assigning to state_, so the caller may still drop it.
Result<std::shared_ptr<StagedCommit>> Group::stage_commit(const AuthenticatedContent& content) {
  const CipherSuite& suite = state_.suite;
  // The content must be a commit, as std::get throws for anything else.
  const auto& commit = std::get<Commit>(content.content.content);
  const LeafIndex committer = content.content.sender.index;
  if (committer == state_.own_leaf) return fail(ErrorCode::InvalidMessage, "a commit from this member itself");
  if (!content.auth.confirmation_tag) return fail(ErrorCode::InvalidMessage, "commit without a confirmation tag");

  std::vector<Proposal> proposals;
  for (const auto& p : commit.proposals) {
    if (p.is_reference()) return fail(ErrorCode::Unsupported, "proposals by reference are not supported");
    proposals.push_back(std::get<Proposal>(p.value));
  }
  auto staged = std::make_shared<StagedCommit>();
  staged->from_epoch = state_.context.epoch;
  staged->group_id = state_.context.group_id;
  staged->summary.committer = committer;
  State& next = staged->next;
  next = state_;
  auto joiners = apply_proposals(next, proposals, committer, staged->summary);
  if (!joiners) return std::unexpected(joiners.error());
  // Judged from what was applied, as the sender's options are unknown. A path that was not
  // required is still accepted and processed.
  const bool path_needed =
      proposals.empty() || !staged->summary.removed.empty() || staged->summary.group_context_extensions;
  if (path_needed && !commit.path) return fail(ErrorCode::InvalidMessage, "commit lacks a required update path");

  // This way out comes before the confirmation tag check, which needs a key that a removed member
  // cannot derive.
  if (staged->summary.removes_self) {
    // Removed: nothing of the new epoch is ours. Keep the old state, inactive.
    next = state_;
    next.status = GroupStatus::Inactive;
    if (commit.path) staged->summary.path_leaf = commit.path->leaf_node;
    return staged;
  }

  next.context.epoch += 1;
  SecretBytes commit_secret{ByteView(Bytes(suite.hash_size(), 0))};
  if (commit.path) {
    // Decryption needs the tree with the proposals applied but without the new path. It still runs
    // after the merge, because the path secrets are encrypted under a context whose tree hash
    // includes that path.
    const RatchetTree before = next.tree;
    auto merged = merge_update_path(suite, next.tree, committer, *commit.path, next.context);
    if (!merged) return std::unexpected(merged.error());
    auto decrypted = decrypt_update_path(suite, before, committer, *commit.path, next.own_leaf, state_.keys,
                                         next.context, *joiners);
    if (!decrypted) return std::unexpected(decrypted.error());
    commit_secret = decrypted->commit_secret;
    // Only nodes shared with the committer change. In a tree of four leaves, with us at leaf 2 and
    // the committer at leaf 0, node 3 gets a new key while those at nodes 4 and 5 stay.
    for (auto& [index, key] : decrypted->new_keys) next.keys[index] = std::move(key);
    staged->summary.path_leaf = commit.path->leaf_node;
  } else {
    next.context.tree_hash = next.tree.tree_hash(suite);
  }
  prune_node_keys(next.keys, next.tree);

  next.context.confirmed_transcript_hash = confirmed_transcript_hash(suite, state_.interim_transcript_hash, content);
  SecretBytes joiner;
  enter_epoch(next, state_.secrets.init_secret, commit_secret, joiner);
  // A match shows that the committer reached the same transcript and epoch secrets. It can only be
  // tested after enter_epoch, which yields the key, and a mismatch discards the staged state.
  if (!verify_confirmation_tag(suite, next.secrets.confirmation_key, next.context.confirmed_transcript_hash,
                               *content.auth.confirmation_tag)) {
    return fail(ErrorCode::InvalidConfirmationTag, "commit confirmation tag does not verify");
  }
  next.confirmation_tag = *content.auth.confirmation_tag;
  next.interim_transcript_hash =
      interim_transcript_hash(suite, next.context.confirmed_transcript_hash, next.confirmation_tag);
  next.status = GroupStatus::Operational;
  return staged;
}

}  // namespace rfc9420
