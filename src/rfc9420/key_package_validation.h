#pragma once

// Building key packages and validating leaf nodes, key packages and whole
// ratchet trees (RFC 9420 §7.3, §7.9.2, §10.1, §12.4.2).

#include <cstdint>
#include <optional>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/key_package.h"
#include "rfc9420/ratchet_tree.h"

namespace rfc9420 {

inline constexpr std::string_view kLeafNodeLabel = "LeafNodeTBS";
inline constexpr std::string_view kKeyPackageLabel = "KeyPackageTBS";

// A key package with the private halves of its init and encryption keys.
struct KeyPackageWithKeys {
  KeyPackage key_package;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
};

struct KeyPackageOptions {
  Lifetime lifetime;
  Capabilities capabilities;
  Extensions leaf_extensions;
  Extensions extensions;
};

// A signed key package with fresh init and encryption keys. The suite and
// version are added to the capabilities when missing.
Result<KeyPackageWithKeys> build_key_package(const CipherSuite& suite, const Credential& credential,
                                           const SignatureKeyPair& signer, KeyPackageOptions options,
                                           Random random);

// Signs `leaf` in place (group id and index matter for update and commit
// leaves only).
Result<void> sign_leaf_node(const CipherSuite& suite, LeafNode& leaf, ByteView signature_private_key,
                            ByteView group_id, LeafIndex leaf_index);
// The same with a signer set up once.
void sign_leaf_node(const CipherSuite& suite, LeafNode& leaf, kestrane::crypto::Ed25519Signer& signer,
                    ByteView group_id, LeafIndex leaf_index);

// The checks that need nothing but the leaf: signature, extensions covered
// by capabilities, own credential type, suite and version supported, and
// for key-package leaves the lifetime covering `now_seconds` when given.
// A lifetime failure is InvalidLifetime, anything else InvalidLeafNode.
Result<void> validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, ByteView group_id,
                                LeafIndex leaf_index, std::optional<std::uint64_t> now_seconds);

// The checks of a leaf against the tree it joins: its encryption and
// signature keys are used by no other leaf, and its credential type and
// everyone else's are mutually supported. `self` is the leaf's own slot.
Result<void> validate_leaf_in_tree(const LeafNode& leaf, const RatchetTree& tree, std::optional<LeafIndex> self);

// A key package as §10.1 gives it: version, suite, signature, a leaf of the
// key-package kind that is valid on its own, and an init key that differs
// from the encryption key. A lifetime that does not cover `now_seconds` is
// InvalidLifetime; every other failure InvalidKeyPackage.
Result<void> validate_key_package(const CipherSuite& suite, const KeyPackage& key_package,
                                  std::optional<std::uint64_t> now_seconds);

// A key package that validate_key_package accepted when it arrived. A commit
// of this member adds it without checking its signatures again; what
// depends on the group (capabilities, keys already in the tree) is still
// checked there. Only validated_key_package makes one.
class ValidatedKeyPackage {
 public:
  const KeyPackage& key_package() const { return key_package_; }
  KeyPackage take() && { return std::move(key_package_); }

 private:
  friend Result<ValidatedKeyPackage> validated_key_package(const CipherSuite& suite, KeyPackage key_package,
                                                           std::optional<std::uint64_t> now_seconds);
  explicit ValidatedKeyPackage(KeyPackage key_package) : key_package_(std::move(key_package)) {}
  KeyPackage key_package_;
};
Result<ValidatedKeyPackage> validated_key_package(const CipherSuite& suite, KeyPackage key_package,
                                                  std::optional<std::uint64_t> now_seconds);

// Whether a leaf with `capabilities` may be a member of a group whose
// context carries `group_extensions`: every non-default extension type of
// the context listed, and everything a required_capabilities extension asks
// for supported (default extension and proposal types count as supported).
// A refusal is InvalidLeafNode; a malformed required_capabilities Decode.
Result<void> check_group_capabilities(const Capabilities& capabilities, const Extensions& group_extensions);

// A tree received from outside: parent hashes, every leaf's own validity
// (lifetimes are not checked: existing members may be past theirs), key
// uniqueness and mutual credential support.
Result<void> validate_tree(const CipherSuite& suite, const RatchetTree& tree, ByteView group_id);

}  // namespace rfc9420
