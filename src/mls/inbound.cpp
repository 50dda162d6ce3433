// One received MLS message in a loaded group: decrypt, check the sender,
// drop proposals, check, authorise and merge commits.

#include "base/log.h"
#include "base/utf8.h"
#include "mls/canonical_payload.h"
#include "mls/identity_assertion.h"
#include "mls/leaf_checks.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

constexpr const char* kInboundTarget = "kestrane_mls::group";
constexpr std::string_view kExternalSendersInCommit =
    "a commit proposes an ExternalSenders group-context extension, which would authorize a non-member to send into "
    "this group";
constexpr std::string_view kExternalSendersInWelcome =
    "a Welcome's group context carries an ExternalSenders extension, which would authorize a non-member to send into "
    "this group";

// The default branch takes Member together with any value not listed above it.
std::string sender_debug(const rfc9420::SenderFailure& s) {
  switch (static_cast<rfc9420::SenderType>(s.sender_type)) {
    case rfc9420::SenderType::External: return "External(" + std::to_string(s.index) + ")";
    case rfc9420::SenderType::NewMemberProposal: return "NewMemberProposal";
    case rfc9420::SenderType::NewMemberCommit: return "NewMemberCommit";
    default: return "Member(" + std::to_string(s.index) + ")";
  }
}

// Turns a library failure into the manager's error kinds. Storage is tested first, so that a
// failing local store is not reported as a bad message. An UnsupportedSender failure without
// sender details, like any code not singled out here, ends as Decryption.
MlsError processing_failure(const rfc9420::Failure& e) {
  if (auto storage = storage_error_of(e)) return MlsError::storage(std::move(*storage));
  if (e.code == rfc9420::ErrorCode::UnsupportedSender && e.sender) {
    if (e.sender->missing_leaf) {
      return MlsError::text(MlsError::Kind::UnsupportedSender, "tree integrity: a message was authenticated to leaf " +
                                                                   std::to_string(e.sender->index) +
                                                                   ", which is not in the tree");
    }
    return MlsError::text(MlsError::Kind::UnsupportedSender,
                          "a message was authenticated to " + sender_debug(*e.sender) +
                              ", which is not a group member; this SDK issues and expects only member senders");
  }
  if (e.code == rfc9420::ErrorCode::WrongEpoch) return MlsError::text(MlsError::Kind::SessionDesync, e.display());
  // Only a member's sealed sender data can name a generation, so this is
  // the session's own sender gone past what the receiver can catch up on.
  if (e.code == rfc9420::ErrorCode::GenerationTooFar) return MlsError::beyond_receive_window(e.display());
  if (e.code == rfc9420::ErrorCode::GenerationConsumed) return MlsError::key_spent(e.display());
  return MlsError::text(MlsError::Kind::Decryption, e.display());
}

}  // namespace

// Works on the summary of a staged commit, so a refusal comes before the group has changed. The
// committer's new leaf, if the commit has a path, and each added member must carry the address of
// their own signature key. The first mismatch ends the check.
MlsResult<void> verify_commit_leaves(const rfc9420::CommitSummary& commit) {
  if (commit.path_leaf) {
    auto ok = leaf_address_mismatch(commit.path_leaf->credential.identity, commit.path_leaf->signature_key,
                                    RosterContext::CommitPath);
    if (!ok) return ok;
  }
  // Update proposals are never committed by value here; the library refuses them.
  for (const auto& kp : commit.added) {
    auto ok = leaf_address_mismatch(kp.leaf_node.credential.identity, kp.leaf_node.signature_key,
                                    RosterContext::CommitAdd);
    if (!ok) return ok;
  }
  // A commit without group-context extensions skips this; one that has them is refused if an
  // ExternalSenders entry is among them.
  if (commit.group_context_extensions &&
      rfc9420::find_extension(*commit.group_context_extensions, rfc9420::extension_type::kExternalSenders)) {
    return mls_fail(MlsError::Kind::UnsupportedSender, std::string(kExternalSendersInCommit));
  }
  return {};
}

// Applies to a joining member the same two rules that verify_commit_leaves applies to a commit.
// One mismatched leaf refuses the whole Welcome, unlike verified_members, which leaves such a leaf
// out and goes on.
MlsResult<void> verify_welcome_tree(const rfc9420::StagedWelcome& welcome) {
  for (const auto& leaf : welcome.leaves()) {
    // Blank positions in the tree have no credential to check.
    if (!leaf) continue;
    auto ok = leaf_address_mismatch(leaf->credential.identity, leaf->signature_key, RosterContext::WelcomeTree);
    if (!ok) return ok;
  }
  if (rfc9420::find_extension(welcome.extensions(), rfc9420::extension_type::kExternalSenders)) {
    return mls_fail(MlsError::Kind::UnsupportedSender, std::string(kExternalSendersInWelcome));
  }
  return {};
}

std::vector<std::pair<rfc9420::LeafIndex, std::string>> verified_members(
    const std::vector<std::optional<rfc9420::Member>>& leaves) {
  std::vector<std::pair<rfc9420::LeafIndex, std::string>> out;
  for (const auto& leaf : leaves) {
    if (!leaf) continue;
    if (!leaf_address_mismatch(leaf->credential.identity, leaf->signature_key, RosterContext::RosterEntry)) continue;
    // The leaf's own index is kept, because skipped entries make the position in this list differ
    // from the position in the tree.
    out.emplace_back(leaf->index, std::string(base::as_chars(leaf->credential.identity)));
  }
  return out;
}

// Takes a message the library has already processed through sender checks, the write of its
// consumed key, and then handling by content. An application message is returned; a dropped
// proposal and a merged commit both give an empty optional, so empty means success with nothing to
// deliver. The order matters: refusals above the key write leave the stored key state as it was,
// those below it do not.
MlsResult<std::optional<rfc9420::ApplicationMessage>> MlsManager::take_processed(
    LoadedGroup& loaded, std::string_view group_id, rfc9420::Result<rfc9420::ProcessedMessage> processed,
    std::string_view claimed_sender, GroupContent accepted, KeyWrite keys) {
  rfc9420::Group& group = loaded.group;
  if (!processed) return std::unexpected(processing_failure(processed.error()));

  // The sender is looked up in the tree as it stands before any commit in this message is merged.
  const auto sender = group.member(processed->sender);
  if (!sender) {
    return mls_fail(MlsError::Kind::UnsupportedSender, "tree integrity: a message was authenticated to leaf " +
                                                           std::to_string(processed->sender) +
                                                           ", which is not in the tree");
  }
  // This ties the leaf in the tree to its key; the next check ties the message's credential to the
  // sender the caller named. Both have to hold before claimed_sender can be used for authorisation
  // further down.
  if (auto ok = leaf_address_mismatch(sender->credential.identity, sender->signature_key,
                                      RosterContext::MessageSender);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (base::as_chars(processed->credential.identity) != claimed_sender) {
    // The credential's bytes need not be valid UTF-8, so they are converted before going into the
    // error text.
    return std::unexpected(MlsError::pair(MlsError::Kind::SenderIdentityMismatch, std::string(claimed_sender),
                                          base::to_valid_utf8(base::as_chars(processed->credential.identity))));
  }

  // A genuine message presented under another sender, or a commit where
  // only application content is taken, is refused before its key is used
  // up: otherwise whoever saw it on a link could have the real copy lost.
  if (accepted == GroupContent::ApplicationOnly &&
      std::holds_alternative<std::shared_ptr<rfc9420::StagedCommit>>(processed->content)) {
    return mls_fail(MlsError::Kind::InvalidMessage, "a commit arrived where only application content is taken");
  }
  // From here the consumed key is written at once, so a replay fails even
  // when a check below refuses the message; only an application message on
  // the media-chunk road may wait for its batch.
  const bool application = std::holds_alternative<rfc9420::ApplicationMessage>(processed->content);
  // A caller's request to delay the write counts for application messages alone. With any other
  // value of keys, a proposal or commit still writes with KeyWrite::Now.
  if (auto stored = write_consumed_key(loaded, application ? keys : KeyWrite::Now); !stored) {
    return std::unexpected(stored.error());
  }

  if (auto* app = std::get_if<rfc9420::ApplicationMessage>(&processed->content)) {
    return std::optional<rfc9420::ApplicationMessage>{std::move(*app)};
  }
  // The proposal's key is already spent at this point, but the group itself is not changed by it.
  if (std::holds_alternative<rfc9420::ProposalMessage>(processed->content)) {
    KLOG_DEBUG(kInboundTarget, "Received proposal message", {"message", "proposal dropped"});
    return std::optional<rfc9420::ApplicationMessage>{};
  }
  const auto& staged = std::get<std::shared_ptr<rfc9420::StagedCommit>>(processed->content);
  KLOG_DEBUG(kInboundTarget, "Received commit message, merging", {"message", "commit"});
  // Leaves are verified before authorisation because enforce_commit_authorization takes the added
  // identities from those leaves as they stand.
  if (auto ok = verify_commit_leaves(staged->summary); !ok) return std::unexpected(ok.error());
  if (auto ok = enforce_commit_authorization(group, group_id, staged->summary, claimed_sender); !ok) {
    return std::unexpected(ok.error());
  }
  // This has to run before the merge, while the group is still in the epoch it is about to leave.
  keep_leaving_frame_key(group_id, group);
  // A failed merge returns before store_group, so the group is not written after it.
  if (auto merged = group.merge_staged_commit(*staged); !merged) {
    return mls_fail(MlsError::Kind::Decryption, "Failed to merge commit: " + merged.error().display());
  }
  if (auto stored = store_group(loaded); !stored) return std::unexpected(stored.error());
  return std::optional<rfc9420::ApplicationMessage>{};
}

// Decides whether a commit may change the membership, using the tree and the stored roles from
// before the merge. Success means the commit may be merged. The session rule comes first and
// applies whatever the enforcement setting is; the role check follows for other groups.
MlsResult<void> MlsManager::enforce_commit_authorization(const rfc9420::Group& group, std::string_view group_id,
                                                         const rfc9420::CommitSummary& commit,
                                                         std::string_view committer) {
  // A commit that neither adds nor removes anyone, such as one that just renews keys, needs no
  // role.
  if (commit.added.empty() && commit.removed.empty()) return {};
  std::vector<std::string> added;
  for (const auto& kp : commit.added) added.emplace_back(base::as_chars(kp.leaf_node.credential.identity));
  // Removed members are named from the tree before the merge, as the merge takes them out of it. A
  // removed leaf that fails its address check gets no name here, yet the commit is still subject
  // to the rules below, because the test above looks at commit.removed and not at this list.
  const auto members = verified_members(group.leaves());
  std::vector<std::string> removed;
  for (auto index : commit.removed) {
    for (const auto& [leaf, identity] : members) {
      if (leaf == index) removed.push_back(identity);
    }
  }
  if (is_session_id(group_id)) {
    // A session holds exactly its two peers: a membership change would let
    // a third party read it, whatever the enforcement setting.
    KLOG_WARN(kInboundTarget, "Refusing a membership commit in a one-to-one session", {"group_id", std::string(group_id)},
              {"committer", std::string(committer)});
    return std::unexpected(MlsError::commit_not_authorized(std::string(committer), std::move(added), std::move(removed)));
  }
  if (!commit_enforcement()) return {};
  const std::string id(group_id);
  auto raw = storage_->load(label::kGroupMetadata, group_id);
  std::optional<GroupMetadata> metadata;
  // Two layers: no result means the read failed, while a result holding nothing means that no
  // record exists. Both leave the admin set unknown, as does a record that does not parse.
  if (!raw) {
    KLOG_WARN(kInboundTarget, "Commit enforcement: could not read group metadata — merging (unknown admin set fails open)",
              {"group_id", id}, {"error", MlsError::storage(raw.error()).display()});
    return {};
  }
  if (!*raw) {
    KLOG_WARN(kInboundTarget, "Commit enforcement: no group metadata — merging (unknown admin set fails open)",
              {"group_id", id});
    return {};
  }
  auto parsed = GroupMetadata::from_json(**raw);
  if (!parsed) {
    KLOG_WARN(kInboundTarget, "Commit enforcement: could not read group metadata — merging (unknown admin set fails open)",
              {"group_id", id}, {"error", MlsError::text(MlsError::Kind::Deserialization, parsed.error().display()).display()});
    return {};
  }
  // Migration precedes every role lookup, so has_admin and the committer's check see the same
  // converted roles.
  parsed->migrate_legacy_roles();
  if (!parsed->has_admin()) {
    KLOG_WARN(kInboundTarget, "Commit enforcement: no admin role stored — merging (unknown admin set fails open)",
              {"group_id", id});
    return {};
  }
  // Every proposal of a commit built by value is the committer's own, so the
  // proposer checks come down to the committer's role and leaf.
  bool committer_verified = false;
  for (const auto& [leaf, identity] : members) {
    // Leaf and identity must match on the same entry. If the commit came from leaf 5, a verified
    // member with the committer's identity at leaf 3 does not count.
    if (leaf == commit.committer && identity == committer) committer_verified = true;
  }
  // role_of alone is not enough: the committer must also have an entry of its own in the stored
  // roles.
  if (committer_verified && parsed->role_of(committer) == GroupRole::Admin &&
      parsed->roles.contains(std::string(committer))) {
    return {};
  }
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    // The comma goes before each item once out has text, so "a" and "b" give "a,b" and an empty
    // list gives an empty string.
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  };
  // The log line reads both lists, so it has to come before they are moved into the error.
  KLOG_WARN(kInboundTarget, "Commit enforcement: refusing an unauthorized membership commit before merge", {"group_id", id},
            {"committer", std::string(committer)}, {"added", join(added)}, {"removed", join(removed)});
  return std::unexpected(MlsError::commit_not_authorized(std::string(committer), std::move(added), std::move(removed)));
}

}  // namespace kestrane::mls
