/*
 * Writes and reads ratchet tree nodes in TLS form, with each decode visiting the fields in the
 * order its encode wrote them. A node is a one-byte tag followed by a leaf or parent body, and a
 * tree is a vector of optional nodes, so a blank entry keeps its place.
 */
#include "rfc9420/tree_node.h"

namespace rfc9420 {

void ParentNode::encode(TlsWriter& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.vector([&] {
    for (auto leaf : unmerged_leaves) w.u32(leaf);
  });
}

ParentNode ParentNode::decode(TlsReader& r) {
  ParentNode p;
  p.encryption_key = r.opaque();
  p.parent_hash = r.opaque();
  r.vector([&](TlsReader& body) { p.unmerged_leaves.push_back(body.u32()); });
  return p;
}

void Node::encode(TlsWriter& w) const {
  if (const auto* leaf = std::get_if<LeafNode>(&value)) {
    w.u8(1);
    leaf->encode(w);
  } else {
    w.u8(2);
    std::get<ParentNode>(value).encode(w);
  }
}

Node Node::decode(TlsReader& r) {
  Node n;
  const std::uint8_t type = r.u8();
  if (type == 1) {
    n.value = LeafNode::decode(r);
  } else if (type == 2) {
    n.value = ParentNode::decode(r);
  } else if (r.ok()) {
    // Reported only while the reader is still ok, so an earlier read error is not replaced. The
    // node returned then holds a default LeafNode.
    r.fail("unknown node type " + std::to_string(type));
  }
  return n;
}

void RatchetTreeNodes::encode(TlsWriter& w) const {
  w.vector([&] {
    for (const auto& node : nodes) w.optional(node);
  });
}

RatchetTreeNodes RatchetTreeNodes::decode(TlsReader& r) {
  RatchetTreeNodes t;
  r.vector([&](TlsReader& body) { t.nodes.push_back(body.optional<Node>()); });
  return t;
}

}  // namespace rfc9420
