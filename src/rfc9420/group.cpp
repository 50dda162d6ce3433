/*
 * Runs one member's side of a group: it founds the group, seals and opens messages, and installs
 * commits. What belongs to an epoch sits together in `state_`, and a merge replaces it whole with
 * the state a staged commit has prepared. A received message is first decrypted or unprotected,
 * then its signature is checked against the sender's leaf, and only then is it turned into
 * application data, a proposal or a staged commit. An own commit waits in `pending_`, and
 * `encrypt` refuses to work until it is merged or cleared.
 */
#include "rfc9420/group.h"

#include <algorithm>

#include "rfc9420/message_protection.h"
#include "rfc9420/transcript.h"

namespace rfc9420 {
namespace {

template <class T>
bool has(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The result has one slot per leaf, so a member's position equals its leaf index and blanks do not
// shift the members after them.
std::vector<std::optional<Member>> members_of(const RatchetTree& tree) {
  std::vector<std::optional<Member>> out(tree.leaf_count());
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* leaf = tree.leaf(i)) {
      out[i] = Member{i, leaf->credential, leaf->signature_key, leaf->encryption_key};
    }
  }
  return out;
}

// Both limits are inclusive: a padding block of 65536 passes and 65537 is refused.
Result<void> check_group_config(const GroupOptions& config) {
  if (config.padding_block > kMaxPaddingBlock) {
    return fail(ErrorCode::InvalidArgument, "padding block over " + std::to_string(kMaxPaddingBlock) + " bytes");
  }
  if (!ratchet_settings_in_bounds(config.sender_ratchet)) {
    return fail(ErrorCode::InvalidArgument,
                "sender ratchet window over " + std::to_string(kMaxRatchetWindow) + " generations");
  }
  return {};
}

Result<Group> Group::create(const CipherSuite& suite, Bytes group_id, const Credential& credential,
                            const SignatureKeyPair& signer, const LeafOptions& options, Extensions extensions,
                            GroupOptions config, Random random) {
  // The caller's settings are checked before any key is generated or randomness drawn.
  if (auto ok = check_group_config(config); !ok) return std::unexpected(ok.error());
  if (!extension_types_unique(extensions)) {
    return fail(ErrorCode::InvalidArgument, "group extensions list a type twice");
  }
  auto leaf_keys = suite.generate_hpke_key_pair(random);
  if (!leaf_keys) return std::unexpected(leaf_keys.error());

  LeafNode leaf;
  leaf.encryption_key = leaf_keys->public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  leaf.capabilities = options.capabilities;
  // The leaf must declare support for what the group itself uses. These values are added only when
  // the caller left them out, so none is listed twice.
  if (!has(leaf.capabilities.versions, kMls10)) leaf.capabilities.versions.push_back(kMls10);
  if (!has(leaf.capabilities.cipher_suites, suite.id())) leaf.capabilities.cipher_suites.push_back(suite.id());
  if (!has(leaf.capabilities.credentials, credential.credential_type)) {
    leaf.capabilities.credentials.push_back(credential.credential_type);
  }
  leaf.leaf_node_source = LeafNodeSource::KeyPackage;
  leaf.lifetime = options.lifetime;
  leaf.extensions = options.extensions;
  // Signing comes after every other field is set, because the signature covers them. A leaf of
  // KeyPackage source is not bound to a group or position, hence the empty group id and index 0.
  if (auto signed_leaf = sign_leaf_node(suite, leaf, signer.private_key, {}, 0); !signed_leaf) {
    return std::unexpected(signed_leaf.error());
  }

  State s;
  s.suite = suite;
  s.config = config;
  s.tree = RatchetTree::with_leaf(leaf);
  s.context.cipher_suite = suite.id();
  s.context.group_id = std::move(group_id);
  s.context.epoch = 0;
  // The tree hash covers the leaf with its signature, so it can be taken only once the leaf is
  // signed.
  s.context.tree_hash = s.tree.tree_hash(suite);
  s.context.extensions = std::move(extensions);
  s.own_leaf = 0;
  s.keys[0] = NodeKey{leaf_keys->public_key, std::move(leaf_keys->private_key)};

  // A fresh init secret with an all-zero commit secret and PSK secret.
  SecretBytes init_secret(suite.hash_size());
  if (auto filled = random.fill(init_secret.span()); !filled) {
    return fail(ErrorCode::Crypto, "random source failed: " + filled.error().display());
  }
  // One buffer serves twice: as the commit secret for the joiner secret, then as the PSK secret
  // for the epoch secret.
  const Bytes zero(suite.hash_size(), 0);
  const SecretBytes joiner = derive_joiner_secret(suite, init_secret, zero, s.context);
  s.secrets = derive_epoch_secrets(suite, derive_epoch_secret(suite, joiner, zero, s.context));
  // The order from here is fixed by what each step needs: the tag takes the confirmation key from
  // the epoch secrets, and the interim hash takes the tag. The confirmed transcript hash is still
  // empty, as no commit has happened.
  s.confirmation_tag = make_confirmation_tag(suite, s.secrets.confirmation_key, s.context.confirmed_transcript_hash);
  s.interim_transcript_hash = interim_transcript_hash(suite, s.context.confirmed_transcript_hash, s.confirmation_tag);
  s.secret_tree.emplace(suite, s.secrets.encryption_secret, 1, config.sender_ratchet);
  return Group(std::move(s));
}

std::vector<std::optional<Member>> Group::leaves() const { return members_of(state_.tree); }

std::optional<Member> Group::member(LeafIndex leaf) const {
  const LeafNode* node = state_.tree.leaf(leaf);
  if (!node) return std::nullopt;
  return Member{leaf, node->credential, node->signature_key, node->encryption_key};
}

Result<SecretBytes> Group::export_secret(std::string_view label, ByteView context, std::size_t length) const {
  return rfc9420::export_secret(state_.suite, state_.secrets.exporter_secret, label, context, length);
}

// The pointer leads into the pending commit, so it must not be used after that commit is merged or
// cleared.
const CommitSummary* Group::pending_commit() const { return pending_ ? &pending_->summary : nullptr; }

Result<MlsMessage> Group::encrypt(ByteView plaintext, const SignatureKeyPair& signer, ByteView authenticated_data,
                                  Random random) {
  // Every refusal comes before the secret tree is touched, so a rejected call uses up no message
  // key.
  if (state_.status == GroupStatus::Inactive) return fail(ErrorCode::Inactive, "this member was removed");
  if (pending_) return fail(ErrorCode::InvalidArgument, "an own commit is pending");
  if (plaintext.size() > kMaxMessageData || authenticated_data.size() > kMaxMessageData) {
    return fail(ErrorCode::InvalidArgument, "application message too large");
  }
  FramedContent framed;
  framed.group_id = state_.context.group_id;
  framed.epoch = state_.context.epoch;
  framed.sender = Sender::member(state_.own_leaf);
  framed.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  framed.content = Bytes(plaintext.begin(), plaintext.end());
  auto key = signature_keys_.signer(signer.private_key);
  if (!key) return std::unexpected(key.error());
  const AuthenticatedContent content =
      sign_content(state_.suite, WireFormat::PrivateMessage, std::move(framed), state_.context, **key);
  // The secret tree is passed to be changed: sealing moves the sending ratchet on, so the message
  // secrets must be stored again unless a reservation already covers this generation.
  auto message = protect_private_message(state_.suite, content, *state_.secret_tree,
                                         state_.secrets.sender_data_secret, {state_.config.padding_block}, random);
  if (!message) return std::unexpected(message.error());
  return MlsMessage{kMls10, std::move(*message)};
}

Result<AuthenticatedContent> Group::open(const MlsMessage& message) {
  // `open_private` makes its own check for a removed member, so this path may leave before the one
  // below.
  if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) return open_private(PrivateMessageView::of(*priv));
  if (state_.status == GroupStatus::Inactive) return fail(ErrorCode::Inactive, "this member was removed");
  // Starts as the error for a Welcome, GroupInfo or KeyPackage. Such a message skips the branch
  // below, and `verified_by_sender` hands the error back unchanged.
  Result<AuthenticatedContent> content = fail(ErrorCode::InvalidArgument, "WrongWireFormat");
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    // Tested before the group's setting, so application data in the clear is refused even where
    // any wire format is accepted.
    if (pub->content.content_type() == ContentType::Application) {
      return fail(ErrorCode::Unsupported, "application data in a PublicMessage");
    }
    if (state_.config.incoming == IncomingWireFormat::CiphertextOnly) {
      return fail(ErrorCode::Unsupported, "this group accepts only PrivateMessages");
    }
    content = unprotect_public_message(state_.suite, *pub, state_.context, state_.secrets.membership_key);
  }
  return verified_by_sender(std::move(content));
}

Result<AuthenticatedContent> Group::open_private(const PrivateMessageView& message) {
  if (state_.status == GroupStatus::Inactive) return fail(ErrorCode::Inactive, "this member was removed");
  auto content = unprotect_private_message(state_.suite, message, state_.context, *state_.secret_tree,
                                           state_.secrets.sender_data_secret);
  return verified_by_sender(std::move(content));
}

// Takes a Result so that both opening paths can pass on their outcome untested; a failure goes
// straight through. The key comes from the sender's leaf in the current tree, not from the
// message.
Result<AuthenticatedContent> Group::verified_by_sender(Result<AuthenticatedContent> content) {
  if (!content) return content;
  auto verifier = sender_verifier(content->content.sender.index);
  if (!verifier) return std::unexpected(verifier.error());
  auto verified = verify_content(state_.suite, *content, state_.context, **verifier);
  if (!verified) return std::unexpected(verified.error());
  return content;
}

// The pointer belongs to the signature key cache and is not the caller's to free. A missing leaf
// gets a structured error, so a caller can name the sender without parsing the text.
Result<kestrane::crypto::Ed25519Verifier*> Group::sender_verifier(LeafIndex sender) {
  const LeafNode* leaf = state_.tree.leaf(sender);
  if (!leaf) {
    Failure e{ErrorCode::UnsupportedSender, "sender leaf " + std::to_string(sender) + " is not in the tree"};
    e.sender = SenderFailure{static_cast<std::uint8_t>(SenderType::Member), sender, true};
    return std::unexpected(std::move(e));
  }
  // A key that does not decode verifies nothing, as with the plain form.
  kestrane::crypto::Ed25519Verifier* verifier = signature_keys_.verifier(sender, leaf->signature_key);
  if (!verifier) return fail(ErrorCode::InvalidSignature, "framed content signature does not verify");
  return verifier;
}

Result<ProcessedMessage> Group::processed(AuthenticatedContent content) {
  ProcessedMessage out;
  out.sender = content.content.sender.index;
  // Dereferenced without a null check because `sender_verifier` has already found this leaf.
  // Content must therefore have come through `open` or `open_private`.
  out.credential = state_.tree.leaf(out.sender)->credential;
  out.authenticated_data = std::move(content.content.authenticated_data);
  if (auto* data = std::get_if<Bytes>(&content.content.content)) {
    out.content = ApplicationMessage{std::move(*data)};
  } else if (auto* proposal = std::get_if<Proposal>(&content.content.content)) {
    out.content = ProposalMessage{std::move(*proposal)};
  } else {
    auto staged = stage_commit(content);
    if (!staged) return std::unexpected(staged.error());
    out.content = std::move(*staged);
  }
  return out;
}

Result<ProcessedMessage> Group::process(const MlsMessage& message) {
  auto content = open(message);
  if (!content) return std::unexpected(content.error());
  return processed(std::move(*content));
}

// Handshake messages take the general path. Application data takes a shorter one: it is decrypted
// into the very bytes its signature covers, so no FramedContent has to be built and encoded again
// for the check.
Result<ProcessedMessage> Group::process(const PrivateMessageView& message) {
  if (message.content_type != ContentType::Application) {
    auto content = open_private(message);
    if (!content) return std::unexpected(content.error());
    return processed(std::move(*content));
  }
  if (state_.status == GroupStatus::Inactive) return fail(ErrorCode::Inactive, "this member was removed");
  auto opened = unprotect_private_application(state_.suite, message, state_.context, *state_.secret_tree,
                                              state_.secrets.sender_data_secret);
  if (!opened) return std::unexpected(opened.error());
  auto verifier = sender_verifier(opened->sender);
  if (!verifier) return std::unexpected(verifier.error());
  if (auto verified = verify_application(*opened, **verifier); !verified) return std::unexpected(verified.error());
  ProcessedMessage out;
  out.sender = opened->sender;
  out.credential = state_.tree.leaf(out.sender)->credential;
  // Copied because the view borrows from the received bytes, which the result may outlive.
  out.authenticated_data.assign(message.authenticated_data.begin(), message.authenticated_data.end());
  // The signed buffer moves over whole, and the offset and size mark where the data lies in it.
  out.content = ApplicationMessage{std::move(opened->signed_bytes), opened->data_offset, opened->data_size};
  return out;
}

// The range from `offset` to `offset + size` must lie within the buffer, since `data()` cuts it
// out as given.
ApplicationMessage::ApplicationMessage(Bytes buffer, std::size_t offset, std::size_t size)
    : buffer_(std::move(buffer)), offset_(offset), size_(size) {}

Bytes ApplicationMessage::take_data() && {
  // A buffer of 100 bytes that is all data is moved out. With 20 bytes of data at offset 40, those
  // 20 are copied instead and the surrounding bytes are left behind.
  if (offset_ == 0 && size_ == buffer_.size()) return std::move(buffer_);
  const ByteView d = data();
  return Bytes(d.begin(), d.end());
}

Result<void> Group::merge_staged_commit(const StagedCommit& commit) {
  // Ties the commit to the state it was staged on: one staged at epoch 5 is refused once the group
  // has reached epoch 6.
  if (commit.group_id != state_.context.group_id || commit.from_epoch != state_.context.epoch) {
    return fail(ErrorCode::InvalidArgument, "staged commit belongs to another group state");
  }
  // Copied, since the caller keeps the commit. An own pending commit is dropped with it, as it was
  // built on the epoch being left.
  state_ = commit.next;
  pending_.reset();
  return {};
}

Result<void> Group::merge_pending_commit() {
  if (!pending_) return fail(ErrorCode::InvalidArgument, "no pending commit");
  // Moved rather than copied, because the group holds this commit itself and discards it next.
  state_ = std::move(pending_->next);
  pending_.reset();
  return {};
}

void Group::clear_pending_commit() {
  pending_.reset();
  // Only the pending status goes back to operational, so a removed member stays inactive. With
  // nothing pending the call changes nothing.
  if (state_.status == GroupStatus::OwnCommitPending) state_.status = GroupStatus::Operational;
}

}  // namespace rfc9420
