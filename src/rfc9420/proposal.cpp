/*
 * Writes and reads the TLS-style byte form of proposals, commits and update paths. Encode and
 * decode come in mirrored pairs, so the order of fields in one must change together with the
 * other. Larger types hand the same writer or reader down to smaller ones, from Commit through
 * ProposalOrRef to Proposal and its body. Decoders report bad input by failing the shared
 * TlsReader and still return an object, so a result means something only if the reader is ok
 * afterwards.
 */
#include "rfc9420/proposal.h"

namespace rfc9420 {

void PreSharedKeyId::encode(TlsWriter& w) const {
  w.u8(static_cast<std::uint8_t>(psk_type));
  if (psk_type == PskType::External) {
    w.opaque(psk_id);
  } else {
    w.u8(static_cast<std::uint8_t>(usage));
    w.opaque(psk_group_id);
    w.u64(psk_epoch);
  }
  w.opaque(psk_nonce);
}

PreSharedKeyId PreSharedKeyId::decode(TlsReader& r) {
  PreSharedKeyId id;
  // The r.ok() tests below keep an earlier read error from being replaced by a complaint about a
  // type that was never really read.
  const std::uint8_t type = r.u8();
  if (type == 1) {
    id.psk_type = PskType::External;
    id.psk_id = r.opaque();
  } else if (type == 2) {
    id.psk_type = PskType::Resumption;
    const std::uint8_t usage = r.u8();
    // The range is checked here because the cast that follows would accept any byte, while the
    // enum names only 1 to 3.
    if (r.ok() && (usage < 1 || usage > 3)) r.fail("unknown resumption PSK usage " + std::to_string(usage));
    id.usage = static_cast<ResumptionPskUsage>(usage);
    id.psk_group_id = r.opaque();
    id.psk_epoch = r.u64();
  } else if (r.ok()) {
    r.fail("unknown PSK type " + std::to_string(type));
  }
  id.psk_nonce = r.opaque();
  return id;
}

void ReInit::encode(TlsWriter& w) const {
  w.opaque(group_id);
  w.u16(version);
  w.u16(cipher_suite);
  w.vector_of(extensions);
}

ReInit ReInit::decode(TlsReader& r) {
  ReInit p;
  p.group_id = r.opaque();
  p.version = r.u16();
  p.cipher_suite = r.u16();
  p.extensions = r.vector_of<Extension>();
  return p;
}

// ReInit, for example, is the fifth alternative with index 4, which gives type 5.
ProposalType Proposal::proposal_type() const {
  // The variant's alternatives are in code-point order.
  return static_cast<ProposalType>(body.index() + 1);
}

void Proposal::encode(TlsWriter& w) const {
  w.u16(proposal_type());
  std::visit([&](const auto& p) { p.encode(w); }, body);
}

Proposal Proposal::decode(TlsReader& r) {
  Proposal p;
  // The type is read first because it alone tells which body follows. If it is unknown, body keeps
  // its default, an empty Add, and only the failed reader tells that apart from a real Add.
  const ProposalType type = r.u16();
  switch (type) {
    case proposal_type::kAdd: p.body = Add::decode(r); break;
    case proposal_type::kUpdate: p.body = Update::decode(r); break;
    case proposal_type::kRemove: p.body = Remove::decode(r); break;
    case proposal_type::kPsk: p.body = PreSharedKey::decode(r); break;
    case proposal_type::kReInit: p.body = ReInit::decode(r); break;
    case proposal_type::kExternalInit: p.body = ExternalInit::decode(r); break;
    case proposal_type::kGroupContextExtensions: p.body = GroupContextExtensions::decode(r); break;
    default:
      if (r.ok()) r.fail("unknown proposal type " + std::to_string(type));
  }
  return p;
}

void ProposalOrRef::encode(TlsWriter& w) const {
  if (const auto* proposal = std::get_if<Proposal>(&value)) {
    w.u8(1);
    proposal->encode(w);
  } else {
    // With two alternatives, a value that is no Proposal must be the Bytes of a reference.
    w.u8(2);
    w.opaque(std::get<Bytes>(value));
  }
}

ProposalOrRef ProposalOrRef::decode(TlsReader& r) {
  ProposalOrRef p;
  const std::uint8_t type = r.u8();
  if (type == 1) {
    p.value = Proposal::decode(r);
  } else if (type == 2) {
    p.value = r.opaque();
  } else if (r.ok()) {
    r.fail("unknown proposal-or-reference type " + std::to_string(type));
  }
  return p;
}

void HpkeCiphertext::encode(TlsWriter& w) const {
  w.opaque(kem_output);
  w.opaque(ciphertext);
}

HpkeCiphertext HpkeCiphertext::decode(TlsReader& r) {
  HpkeCiphertext c;
  c.kem_output = r.opaque();
  c.ciphertext = r.opaque();
  return c;
}

void UpdatePathNode::encode(TlsWriter& w) const {
  w.opaque(encryption_key);
  w.vector_of(encrypted_path_secret);
}

UpdatePathNode UpdatePathNode::decode(TlsReader& r) {
  UpdatePathNode n;
  n.encryption_key = r.opaque();
  n.encrypted_path_secret = r.vector_of<HpkeCiphertext>();
  return n;
}

void UpdatePath::encode(TlsWriter& w) const {
  leaf_node.encode(w);
  w.vector_of(nodes);
}

UpdatePath UpdatePath::decode(TlsReader& r) {
  UpdatePath p;
  p.leaf_node = LeafNode::decode(r);
  p.nodes = r.vector_of<UpdatePathNode>();
  return p;
}

void Commit::encode(TlsWriter& w) const {
  w.vector_of(proposals);
  w.optional(path);
}

Commit Commit::decode(TlsReader& r) {
  Commit c;
  c.proposals = r.vector_of<ProposalOrRef>();
  // The path stays empty when the presence marker says none was sent.
  c.path = r.optional<UpdatePath>();
  return c;
}

}  // namespace rfc9420
