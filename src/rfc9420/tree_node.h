#pragma once

// Nodes of a ratchet tree as the ratchet_tree extension carries them
// (RFC 9420 §7.1, §12.4.3.3).

#include <optional>
#include <variant>
#include <vector>

#include "rfc9420/codec.h"
#include "rfc9420/key_package.h"
#include "rfc9420/types.h"

namespace rfc9420 {

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<LeafIndex> unmerged_leaves;

  void encode(TlsWriter& w) const;
  static ParentNode decode(TlsReader& r);
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  std::variant<LeafNode, ParentNode> value;

  bool is_leaf() const { return std::holds_alternative<LeafNode>(value); }
  void encode(TlsWriter& w) const;
  static Node decode(TlsReader& r);
  bool operator==(const Node&) const = default;
};

// The ratchet_tree extension's body: every node in array order, blanks as
// nothing, trailing blanks omitted.
struct RatchetTreeNodes {
  std::vector<std::optional<Node>> nodes;

  void encode(TlsWriter& w) const;
  static RatchetTreeNodes decode(TlsReader& r);
  bool operator==(const RatchetTreeNodes&) const = default;
};

}  // namespace rfc9420
