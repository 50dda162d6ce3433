/*
 * Converts capabilities, lifetimes, leaf nodes and key packages to and from their TLS wire form.
 * Each encoder writes fields in a fixed order that its decoder reads back, so the two must change
 * together. Leaf nodes and key packages share one content encoder between the wire form and the
 * bytes to be signed, which keeps both identical up to the signature. Decoders return a plain
 * value and leave errors in the reader, so callers must check it before using the result.
 */
#include "rfc9420/key_package.h"

namespace rfc9420 {
namespace {

void write_u16s(TlsWriter& w, const std::vector<std::uint16_t>& values) {
  w.vector([&] {
    for (auto v : values) w.u16(v);
  });
}

// The callback runs once per element until the vector's body is used up, so an empty vector gives
// an empty list.
std::vector<std::uint16_t> read_u16s(TlsReader& r) {
  std::vector<std::uint16_t> out;
  r.vector([&](TlsReader& body) { out.push_back(body.u16()); });
  return out;
}

}  // namespace

void Capabilities::encode(TlsWriter& w) const {
  write_u16s(w, versions);
  write_u16s(w, cipher_suites);
  write_u16s(w, extensions);
  write_u16s(w, proposals);
  write_u16s(w, credentials);
}

Capabilities Capabilities::decode(TlsReader& r) {
  Capabilities c;
  c.versions = read_u16s(r);
  c.cipher_suites = read_u16s(r);
  c.extensions = read_u16s(r);
  c.proposals = read_u16s(r);
  c.credentials = read_u16s(r);
  return c;
}

void Lifetime::encode(TlsWriter& w) const {
  w.u64(not_before);
  w.u64(not_after);
}

Lifetime Lifetime::decode(TlsReader& r) {
  Lifetime l;
  l.not_before = r.u64();
  l.not_after = r.u64();
  return l;
}

void LeafNode::encode_content(TlsWriter& w) const {
  w.opaque(encryption_key);
  w.opaque(signature_key);
  credential.encode(w);
  capabilities.encode(w);
  w.u8(static_cast<std::uint8_t>(leaf_node_source));
  // Lifetime and parent hash are written just for their own source; a value left in the other
  // field is not encoded and so not signed.
  switch (leaf_node_source) {
    case LeafNodeSource::KeyPackage: lifetime.encode(w); break;
    case LeafNodeSource::Update: break;
    case LeafNodeSource::Commit: w.opaque(parent_hash); break;
  }
  w.vector_of(extensions);
}

void LeafNode::encode(TlsWriter& w) const {
  encode_content(w);
  w.opaque(signature);
}

LeafNode LeafNode::decode(TlsReader& r) {
  LeafNode n;
  n.encryption_key = r.opaque();
  n.signature_key = r.opaque();
  n.credential = Credential::decode(r);
  n.capabilities = Capabilities::decode(r);
  const std::uint8_t source = r.u8();
  switch (source) {
    case 1:
      n.leaf_node_source = LeafNodeSource::KeyPackage;
      n.lifetime = Lifetime::decode(r);
      break;
    case 2: n.leaf_node_source = LeafNodeSource::Update; break;
    case 3:
      n.leaf_node_source = LeafNodeSource::Commit;
      n.parent_hash = r.opaque();
      break;
    default:
      // A reader that has already failed gives no real source byte, so the earlier error is kept
      // instead of being replaced by this one.
      if (r.ok()) r.fail("unknown leaf node source " + std::to_string(source));
  }
  n.extensions = r.vector_of<Extension>();
  n.signature = r.opaque();
  return n;
}

Bytes LeafNode::to_be_signed(ByteView group_id, LeafIndex leaf_index) const {
  TlsWriter w;
  encode_content(w);
  // A key package leaf is signed before any group is known, so group id and index are ignored for
  // it. For the other sources they bind the signature to one place in one group.
  if (leaf_node_source != LeafNodeSource::KeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

void KeyPackage::encode_content(TlsWriter& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(init_key);
  leaf_node.encode(w);
  w.vector_of(extensions);
}

void KeyPackage::encode(TlsWriter& w) const {
  encode_content(w);
  w.opaque(signature);
}

KeyPackage KeyPackage::decode(TlsReader& r) {
  KeyPackage k;
  k.version = r.u16();
  k.cipher_suite = r.u16();
  k.init_key = r.opaque();
  k.leaf_node = LeafNode::decode(r);
  k.extensions = r.vector_of<Extension>();
  k.signature = r.opaque();
  return k;
}

Bytes KeyPackage::to_be_signed() const {
  TlsWriter w;
  encode_content(w);
  return w.take();
}

}  // namespace rfc9420
