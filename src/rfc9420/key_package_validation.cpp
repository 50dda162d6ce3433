/*
 * Builds and signs key packages, and checks key packages, single leaves and whole ratchet trees
 * against the MLS rules. Checks are layered: a key package check ends in the leaf check, and the
 * tree check runs that same leaf check on every occupied leaf before comparing leaves with each
 * other. The leaf check looks at one leaf alone, so adding or replacing a leaf in an existing tree
 * also needs the comparison against the other members. Failures come back as an error code with a
 * message, and the outer checks recode most leaf errors as their own kind.
 */
#include "rfc9420/key_package_validation.h"

#include <algorithm>
#include <set>

namespace rfc9420 {
namespace {

template <class T>
bool has_value_in(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Extension types 1 to 5 are the defaults every client supports.
bool is_default_extension(ExtensionType type) { return type >= 1 && type <= 5; }

std::unexpected<Failure> leaf_error(std::string message) { return fail(ErrorCode::InvalidLeafNode, std::move(message)); }

}  // namespace

// The signed bytes leave out the signature field, so an old signature does no harm, but every
// other field must be final before this call. On failure the leaf keeps its previous signature.
Result<void> sign_leaf_node(const CipherSuite& suite, LeafNode& leaf, ByteView signature_private_key,
                            ByteView group_id, LeafIndex leaf_index) {
  auto signature = suite.sign_with_label(signature_private_key, kLeafNodeLabel, leaf.to_be_signed(group_id, leaf_index));
  if (!signature) return std::unexpected(signature.error());
  leaf.signature = std::move(*signature);
  return {};
}

void sign_leaf_node(const CipherSuite& suite, LeafNode& leaf, kestrane::crypto::Ed25519Signer& signer,
                    ByteView group_id, LeafIndex leaf_index) {
  leaf.signature = suite.sign_with_label(signer, kLeafNodeLabel, leaf.to_be_signed(group_id, leaf_index));
}

// The signer's public key goes into the leaf and its private key makes both signatures, so the
// pair must belong together or the result will not validate.
Result<KeyPackageWithKeys> build_key_package(const CipherSuite& suite, const Credential& credential,
                                           const SignatureKeyPair& signer, KeyPackageOptions options,
                                           Random random) {
  // Two separate key pairs are drawn because validate_key_package refuses an init key equal to the
  // leaf's encryption key.
  auto init = suite.generate_hpke_key_pair(random);
  if (!init) return std::unexpected(init.error());
  auto encryption = suite.generate_hpke_key_pair(random);
  if (!encryption) return std::unexpected(encryption.error());

  // Adds what validate_leaf_node will look for: the version, the suite and the leaf's own
  // credential type, each only if not listed yet. Extension types are not filled in, so the caller
  // must list any leaf extension outside types 1 to 5 in the capabilities.
  Capabilities caps = std::move(options.capabilities);
  if (!has_value_in(caps.versions, kMls10)) caps.versions.push_back(kMls10);
  if (!has_value_in(caps.cipher_suites, suite.id())) caps.cipher_suites.push_back(suite.id());
  if (!has_value_in(caps.credentials, credential.credential_type)) caps.credentials.push_back(credential.credential_type);

  KeyPackageWithKeys bundle;
  KeyPackage& kp = bundle.key_package;
  kp.cipher_suite = suite.id();
  kp.init_key = init->public_key;
  kp.leaf_node.encryption_key = encryption->public_key;
  kp.leaf_node.signature_key = signer.public_key;
  kp.leaf_node.credential = credential;
  kp.leaf_node.capabilities = std::move(caps);
  kp.leaf_node.leaf_node_source = LeafNodeSource::KeyPackage;
  kp.leaf_node.lifetime = options.lifetime;
  kp.leaf_node.extensions = std::move(options.leaf_extensions);
  kp.extensions = std::move(options.extensions);
  // The leaf is signed first because the key package signature covers the encoded leaf, its
  // signature included. The empty group id and index 0 are placeholders that a key package leaf
  // does not sign.
  if (auto signed_leaf = sign_leaf_node(suite, kp.leaf_node, signer.private_key, {}, 0); !signed_leaf) {
    return std::unexpected(signed_leaf.error());
  }
  auto signature = suite.sign_with_label(signer.private_key, kKeyPackageLabel, kp.to_be_signed());
  if (!signature) return std::unexpected(signature.error());
  kp.signature = std::move(*signature);
  bundle.init_private_key = std::move(init->private_key);
  bundle.encryption_private_key = std::move(encryption->private_key);
  return bundle;
}

// Group id and index must be the leaf's real position for update and commit leaves, since they are
// part of the signed bytes. The signature is checked first, with the key the leaf itself carries.
Result<void> validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, ByteView group_id,
                                LeafIndex leaf_index, std::optional<std::uint64_t> now_seconds) {
  if (!suite.verify_with_label(leaf.signature_key, kLeafNodeLabel, leaf.to_be_signed(group_id, leaf_index),
                               leaf.signature)) {
    return leaf_error("leaf node signature does not verify");
  }
  const Capabilities& caps = leaf.capabilities;
  if (!has_value_in(caps.versions, kMls10)) return leaf_error("leaf does not support MLS 1.0");
  if (!has_value_in(caps.cipher_suites, suite.id())) return leaf_error("leaf does not support the group's cipher suite");
  if (!has_value_in(caps.credentials, leaf.credential.credential_type)) {
    return leaf_error("leaf does not list its own credential type");
  }
  if (!extension_types_unique(leaf.extensions)) return leaf_error("leaf lists an extension type twice");
  // An extension of type 3 passes unlisted as a default, while one of type 10 needs a 10 in the
  // leaf's capabilities.
  for (const auto& e : leaf.extensions) {
    if (!is_default_extension(e.extension_type) && !has_value_in(caps.extensions, e.extension_type)) {
      return leaf_error("leaf extension " + std::to_string(e.extension_type) + " is not in its capabilities");
    }
  }
  // Without a current time the lifetime is not looked at. Both ends count as valid: with 100 to
  // 200, the times 100 and 200 pass and 201 fails.
  if (leaf.leaf_node_source == LeafNodeSource::KeyPackage && now_seconds) {
    if (leaf.lifetime.not_before > *now_seconds || leaf.lifetime.not_after < *now_seconds) {
      return fail(ErrorCode::InvalidLifetime, "leaf lifetime does not cover the current time");
    }
  }
  return {};
}

// Compares one leaf with every other occupied leaf. Pass self when the leaf replaces the one at
// that index; otherwise unchanged keys would clash with its own old copy.
Result<void> validate_leaf_in_tree(const LeafNode& leaf, const RatchetTree& tree, std::optional<LeafIndex> self) {
  const RatchetTree::LeafSummary mine = RatchetTree::summary_of(leaf);
  const CredentialType type = leaf.credential.credential_type;
  // A leaf whose summary shows no shared key start and credential types
  // both ways supported passes every check below; only the others are read.
  auto plainly_fine = [&](const RatchetTree::LeafSummary& other) {
    // Equal starts are merely a hint. Two different keys may share them, in which case the full
    // comparison below decides.
    const bool same_start = (other.encryption_key_size == mine.encryption_key_size &&
                             other.encryption_key == mine.encryption_key) ||
                            (other.signature_key_size == mine.signature_key_size &&
                             other.signature_key == mine.signature_key);
    // Bit n of listed_credentials stands for credential type n: with type 1 and a mask of 6, 6 >>
    // 1 & 1 gives 1, so it is supported. Types from 64 up have no bit and shifting by them would
    // be undefined, so they count as not plainly fine and go to the full check.
    const bool takes_mine = type < 64 && (other.listed_credentials >> type & 1) != 0;
    const bool takes_theirs = other.credential_type < 64 && (mine.listed_credentials >> other.credential_type & 1) != 0;
    return !same_start && takes_mine && takes_theirs;
  };
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (self && *self == i) continue;
    const RatchetTree::LeafSummary* summary = tree.leaf_summary(i);
    // The leaf is read below without a null check, which relies on a summary existing only where
    // the tree has a leaf.
    if (!summary || plainly_fine(*summary)) continue;
    const LeafNode* other = tree.leaf(i);
    if (other->encryption_key == leaf.encryption_key) return leaf_error("encryption key already in the group");
    if (other->signature_key == leaf.signature_key) return leaf_error("signature key already in the group");
    if (!has_value_in(other->capabilities.credentials, leaf.credential.credential_type)) {
      return leaf_error("a member does not support the leaf's credential type");
    }
    if (!has_value_in(leaf.capabilities.credentials, other->credential.credential_type)) {
      return leaf_error("leaf does not support a member's credential type");
    }
  }
  return {};
}

Result<void> validate_key_package(const CipherSuite& suite, const KeyPackage& kp,
                                  std::optional<std::uint64_t> now_seconds) {
  auto invalid = [](std::string message) { return fail(ErrorCode::InvalidKeyPackage, std::move(message)); };
  if (kp.version != kMls10) return invalid("key package version is not MLS 1.0");
  if (kp.cipher_suite != suite.id()) return invalid("key package is for another cipher suite");
  if (kp.leaf_node.leaf_node_source != LeafNodeSource::KeyPackage) {
    return invalid("key package leaf is not of the key-package kind");
  }
  // The key package has no signature key of its own; the one in its leaf verifies both this
  // signature and the leaf's.
  if (!suite.verify_with_label(kp.leaf_node.signature_key, kKeyPackageLabel, kp.to_be_signed(), kp.signature)) {
    return invalid("key package signature does not verify");
  }
  if (kp.init_key == kp.leaf_node.encryption_key) return invalid("init key equals the encryption key");
  if (!extension_types_unique(kp.extensions)) return invalid("key package lists an extension type twice");
  // An expired or not yet valid lifetime keeps its own error code, so callers can tell it from a
  // malformed package. Other leaf failures become InvalidKeyPackage with the leaf's message.
  auto leaf = validate_leaf_node(suite, kp.leaf_node, {}, 0, now_seconds);
  if (!leaf) {
    if (leaf.error().code == ErrorCode::InvalidLifetime) return std::unexpected(leaf.error());
    return invalid(leaf.error().message);
  }
  return {};
}

// Takes the package by value, so the object that was checked is the very one moved into the
// wrapper.
Result<ValidatedKeyPackage> validated_key_package(const CipherSuite& suite, KeyPackage key_package,
                                                  std::optional<std::uint64_t> now_seconds) {
  if (auto valid = validate_key_package(suite, key_package, now_seconds); !valid) return std::unexpected(valid.error());
  return ValidatedKeyPackage(std::move(key_package));
}

// Tests a leaf's capabilities in two rounds: first against the extensions present in the group
// context, then against the lists inside required_capabilities. Without that extension the first
// round is enough.
Result<void> check_group_capabilities(const Capabilities& capabilities, const Extensions& group_extensions) {
  auto lists = [](const auto& list, auto value) { return std::find(list.begin(), list.end(), value) != list.end(); };
  auto refuse = [](std::string message) { return fail(ErrorCode::InvalidLeafNode, std::move(message)); };
  constexpr ExtensionType kLastDefaultExtension = extension_type::kExternalSenders;
  constexpr ProposalType kLastDefaultProposal = proposal_type::kGroupContextExtensions;
  // Types up to the last default need no listing: external senders is type 5, so 5 passes and 6
  // must be in the leaf's capabilities.
  for (const Extension& e : group_extensions) {
    if (e.extension_type > kLastDefaultExtension && !lists(capabilities.extensions, e.extension_type)) {
      return refuse("leaf does not support group context extension " + std::to_string(e.extension_type));
    }
  }
  const Extension* required = find_extension(group_extensions, extension_type::kRequiredCapabilities);
  if (!required) return {};
  TlsReader r(required->extension_data);
  std::vector<std::uint16_t> extensions, proposals, credentials;
  // The three lists are read in wire order, so the order in the braces matters. Read errors stay
  // in the reader and are checked once after the loop, before any list is used.
  for (auto* list : {&extensions, &proposals, &credentials}) {
    r.vector([&](TlsReader& body) { list->push_back(body.u16()); });
  }
  if (r.ok() && !r.empty()) r.fail("trailing bytes in required_capabilities");
  if (!r.ok()) return std::unexpected(*r.error());
  for (auto type : extensions) {
    if (type > kLastDefaultExtension && !lists(capabilities.extensions, type)) {
      return refuse("leaf does not support required extension " + std::to_string(type));
    }
  }
  for (auto type : proposals) {
    if (type > kLastDefaultProposal && !lists(capabilities.proposals, type)) {
      return refuse("leaf does not support required proposal " + std::to_string(type));
    }
  }
  // Credential types have no defaults, so each required one must be listed.
  for (auto type : credentials) {
    if (!lists(capabilities.credentials, type)) {
      return refuse("leaf does not support required credential " + std::to_string(type));
    }
  }
  return {};
}

Result<void> validate_tree(const CipherSuite& suite, const RatchetTree& tree, ByteView group_id) {
  auto invalid = [](std::string message) { return fail(ErrorCode::InvalidTree, std::move(message)); };
  if (!tree.parent_hashes_valid(suite)) return invalid("parent hashes do not verify");
  // Parents and leaves share this one set, so a key reused between a parent and a leaf is caught
  // as well as one reused among leaves.
  std::set<Bytes> encryption_keys;
  std::set<Bytes> signature_keys;
  // Parents sit at odd node indices and leaves at even ones. A tree of 4 leaves has width 7, with
  // parents 1, 3 and 5.
  for (NodeIndex i = 1; i < tree.node_width(); i += 2) {
    if (const ParentNode* p = tree.parent(i)) {
      if (!encryption_keys.insert(p->encryption_key).second) return invalid("encryption key used twice");
      // An unmerged leaf must be occupied and lie below the parent listing it. Leaf 3 is node 6,
      // which is below nodes 5 and 3 but not below node 1.
      for (LeafIndex u : p->unmerged_leaves) {
        const NodeIndex node = tree_math::leaf_to_node(u);
        if (!tree.leaf(u) || !tree_math::in_subtree(node, i)) return invalid("bad unmerged leaf");
      }
    }
  }
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    // No time is passed, so a member whose key package lifetime has run out since joining does not
    // make the tree invalid.
    auto valid = validate_leaf_node(suite, *leaf, group_id, i, std::nullopt);
    if (!valid) return invalid("leaf " + std::to_string(i) + ": " + valid.error().message);
    if (!encryption_keys.insert(leaf->encryption_key).second) return invalid("encryption key used twice");
    if (!signature_keys.insert(leaf->signature_key).second) return invalid("signature key used twice");
  }
  // The types are gathered in a pass of their own because the last leaf may bring in a new one
  // that the first must support. If types 1 and 2 are in use, every leaf has to list both.
  std::set<CredentialType> in_use;
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* leaf = tree.leaf(i)) in_use.insert(leaf->credential.credential_type);
  }
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    for (CredentialType type : in_use) {
      if (!has_value_in(leaf->capabilities.credentials, type)) {
        return invalid("leaf " + std::to_string(i) + " does not support a member's credential type");
      }
    }
  }
  return {};
}

}  // namespace rfc9420
