/*
 * Defines the values that a commit is built from, each with an encode, a static decode and
 * memberwise equality. Small wrappers code themselves inline, while types with branches or several
 * fields are coded in the source file. Proposal and ProposalOrRef hold variants, so the active
 * alternative decides the type tag that is written, and no separate tag can disagree with the
 * body.
 */
#pragma once

// Proposals, Commit and UpdatePath (RFC 9420 §12, §7.6, §8.4).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "rfc9420/codec.h"
#include "rfc9420/extension.h"
#include "rfc9420/key_package.h"
#include "rfc9420/types.h"

namespace rfc9420 {

// These values are the bytes on the wire: encode casts them straight to u8, so renumbering them
// changes the format.
enum class PskType : std::uint8_t { External = 1, Resumption = 2 };
enum class ResumptionPskUsage : std::uint8_t { Application = 1, Reinit = 2, Branch = 3 };

// psk_type selects which fields are encoded. Equality still compares the unselected ones, so leave
// those at their defaults if a value has to equal its decoded copy.
struct PreSharedKeyId {
  PskType psk_type = PskType::External;
  Bytes psk_id;  // external
  ResumptionPskUsage usage = ResumptionPskUsage::Application;  // resumption
  Bytes psk_group_id;                                          // resumption
  std::uint64_t psk_epoch = 0;                                 // resumption
  Bytes psk_nonce;

  void encode(TlsWriter& w) const;
  static PreSharedKeyId decode(TlsReader& r);
  bool operator==(const PreSharedKeyId&) const = default;
};

struct Add {
  KeyPackage key_package;
  void encode(TlsWriter& w) const { key_package.encode(w); }
  static Add decode(TlsReader& r) { return {KeyPackage::decode(r)}; }
  bool operator==(const Add&) const = default;
};

struct Update {
  // The proposal does not say which leaf it replaces; in MLS that is the sender's own.
  LeafNode leaf_node;
  void encode(TlsWriter& w) const { leaf_node.encode(w); }
  static Update decode(TlsReader& r) { return {LeafNode::decode(r)}; }
  bool operator==(const Update&) const = default;
};

struct Remove {
  // A leaf index, not a node index: leaf 3 sits at node 6 of the tree. Decoding accepts any u32,
  // as no tree is at hand to check it against.
  LeafIndex removed = 0;
  void encode(TlsWriter& w) const { w.u32(removed); }
  static Remove decode(TlsReader& r) { return {r.u32()}; }
  bool operator==(const Remove&) const = default;
};

struct PreSharedKey {
  PreSharedKeyId psk;
  void encode(TlsWriter& w) const { psk.encode(w); }
  static PreSharedKey decode(TlsReader& r) { return {PreSharedKeyId::decode(r)}; }
  bool operator==(const PreSharedKey&) const = default;
};

struct ReInit {
  Bytes group_id;
  ProtocolVersion version = kMls10;
  CipherSuiteId cipher_suite = 0;
  Extensions extensions;
  void encode(TlsWriter& w) const;
  static ReInit decode(TlsReader& r);
  bool operator==(const ReInit&) const = default;
};

struct ExternalInit {
  Bytes kem_output;
  void encode(TlsWriter& w) const { w.opaque(kem_output); }
  static ExternalInit decode(TlsReader& r) { return {r.opaque()}; }
  bool operator==(const ExternalInit&) const = default;
};

struct GroupContextExtensions {
  Extensions extensions;
  void encode(TlsWriter& w) const { w.vector_of(extensions); }
  static GroupContextExtensions decode(TlsReader& r) { return {r.vector_of<Extension>()}; }
  bool operator==(const GroupContextExtensions&) const = default;
};

struct Proposal {
  // The order is part of the format, because proposal_type() derives the type from the position.
  // Moving an alternative would change the type written for it.
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> body;

  ProposalType proposal_type() const;
  void encode(TlsWriter& w) const;
  // Proposal types outside RFC 9420's seven cannot be decoded: their body has
  // no length prefix to skip.
  static Proposal decode(TlsReader& r);
  bool operator==(const Proposal&) const = default;
};

// A proposal carried inline, or a ProposalRef to one sent earlier.
struct ProposalOrRef {
  // A default value holds a Proposal, so is_reference() is false until Bytes are assigned.
  std::variant<Proposal, Bytes> value;

  bool is_reference() const { return std::holds_alternative<Bytes>(value); }
  void encode(TlsWriter& w) const;
  static ProposalOrRef decode(TlsReader& r);
  bool operator==(const ProposalOrRef&) const = default;
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  void encode(TlsWriter& w) const;
  static HpkeCiphertext decode(TlsReader& r);
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  // In MLS this holds one ciphertext for each node in the resolution of the copath child, leaving
  // out leaves added by the same commit.
  std::vector<HpkeCiphertext> encrypted_path_secret;
  void encode(TlsWriter& w) const;
  static UpdatePathNode decode(TlsReader& r);
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  // Ordered from the leaf's side up to the root, one entry for each node of the sender's filtered
  // direct path.
  std::vector<UpdatePathNode> nodes;
  void encode(TlsWriter& w) const;
  static UpdatePath decode(TlsReader& r);
  bool operator==(const UpdatePath&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // Absence is encoded too, so a commit without a path differs from one whose path has no nodes.
  std::optional<UpdatePath> path;
  void encode(TlsWriter& w) const;
  static Commit decode(TlsReader& r);
  bool operator==(const Commit&) const = default;
};

}  // namespace rfc9420
