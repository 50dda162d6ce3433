#pragma once

// Capabilities, Lifetime, LeafNode and KeyPackage (RFC 9420 §7.2, §10).

#include <cstdint>
#include <optional>
#include <vector>

#include "rfc9420/codec.h"
#include "rfc9420/credential.h"
#include "rfc9420/extension.h"
#include "rfc9420/types.h"

namespace rfc9420 {

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuiteId> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;

  void encode(TlsWriter& w) const;
  static Capabilities decode(TlsReader& r);
  bool operator==(const Capabilities&) const = default;
};

// Seconds since the Unix epoch, both ends inclusive.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;

  void encode(TlsWriter& w) const;
  static Lifetime decode(TlsReader& r);
  bool operator==(const Lifetime&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::KeyPackage;
  Lifetime lifetime;   // key_package source only
  Bytes parent_hash;   // commit source only
  Extensions extensions;
  Bytes signature;

  void encode(TlsWriter& w) const;
  static LeafNode decode(TlsReader& r);
  // LeafNodeTBS: everything but the signature, followed for update and
  // commit leaves by the group id and the leaf's index.
  Bytes to_be_signed(ByteView group_id, LeafIndex leaf_index) const;
  bool operator==(const LeafNode&) const = default;

 private:
  void encode_content(TlsWriter& w) const;
};

struct KeyPackage {
  ProtocolVersion version = kMls10;
  CipherSuiteId cipher_suite = kSuiteX25519Aes128GcmSha256Ed25519;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;

  void encode(TlsWriter& w) const;
  static KeyPackage decode(TlsReader& r);
  // KeyPackageTBS: everything but the signature.
  Bytes to_be_signed() const;
  bool operator==(const KeyPackage&) const = default;

 private:
  void encode_content(TlsWriter& w) const;
};

}  // namespace rfc9420
