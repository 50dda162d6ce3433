/*
 * Cuts, compares and sizes single operations. Only list content has a length other than 1, so
 * Op::slice passes the cut down to ListOp and moves the counter itself.
 */
#include "engine/op/op.h"

#include "engine/common/fault.h"

namespace vorn {

OpContent OpContent::slice(std::size_t from, std::size_t to) const {
  if (const ListOp* l = as_list()) return l->slice(from, to);
  if (from != 0 || to != 1) fault("cutting an atomic op");
  return *this;
}

bool operator==(const OpContent& a, const OpContent& b) {
  if (a.v_.index() != b.v_.index()) return false;
  // Trees are held by pointer; comparing the variants would compare addresses instead of contents.
  if (const TreeOp* t = a.as_tree()) return *t == *b.as_tree();
  return a.v_ == b.v_;
}

Op Op::slice(std::size_t from, std::size_t to) const {
  // Empty cuts are refused too. An op at counter 20 cut to 3..5 starts at counter 23.
  if (from >= to || to > atom_len()) fault("op slice out of range");
  return Op{content.slice(from, to), counter + static_cast<Counter>(from), container};
}

[[gnu::hot]] std::size_t Op::estimate_storage_size() const {
  if (const ListOp* l = content.as_list()) {
    switch (l->variant().index()) {
      case 0: {
        auto kind = container.kind().kind();
        std::size_t n = l->atom_len();
        if (kind == ContainerType::Kind::List || kind == ContainerType::Kind::MovableList) return 4 * n;
        if (kind == ContainerType::Kind::Text) return n;
        fault("insert into a container that holds no sequence");
      }
      // Text counts its UTF-8 bytes here, not its characters.
      case 1: return l->get<ListInsertText>()->slice.size();
      case 2: return 8;
      case 3: return 8;
      case 4: return 7;
      case 5: return 10;
      default: return 1;
    }
  }
  if (content.as_map()) return 3;
  if (content.as_tree()) return 8;
  const FutureContent* f = content.as_future();
  return std::holds_alternative<FutureCounter>(*f) ? 4 : 6;
}

}  // namespace vorn
