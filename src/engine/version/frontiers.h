#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "engine/common/debug.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/version/version_vector.h"

namespace vorn {

// The op ids that head a version: none, one, or many (one per peer, the
// largest counter). Exactly one id is always the single form. Two heads made
// by pushing a second peer onto one are held inline, in the order the map a
// push used to build iterates, so no one reading the ids can tell them from
// that map; a third peer builds it as those pushes did. Larger versions hold
// their peers in a shared map, so every change and DAG node that carries the
// same deps shares one allocation. A write copies a shared map.
class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(ID id) : v_(id) {}
  // Each id pushed in order: a peer seen twice keeps its largest counter.
  static Frontiers from_ids(std::span<const ID> ids);
  static Frontiers from_ids(std::initializer_list<ID> ids) { return from_ids(std::span<const ID>(ids.begin(), ids.size())); }

  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_single() const { return std::holds_alternative<ID>(v_); }
  bool is_many() const { return v_.index() >= 2; }
  std::size_t size() const;
  std::size_t len() const { return size(); }
  std::optional<ID> as_single() const {
    if (const auto* one = std::get_if<ID>(&v_)) return *one;
    return std::nullopt;
  }
  bool contains(ID id) const;
  // The counter held for a peer, if any.
  std::optional<Counter> get(PeerID peer) const;

  void push(ID id);
  // Removes the id when both peer and counter match.
  void remove(ID id);
  // After a new change with that last id and deps: the single last id when
  // this equals the deps (and holds at most 8 ids); else deps removed and
  // the last id pushed. Inline: the common cases of a remote change, a
  // peer's next change beside one other head or on the one head, are
  // settled without a call.
  void update_on_new_change(ID last_id, const Frontiers& deps) {
    const ID* dep = std::get_if<ID>(&deps.v_);
    if (auto* two = std::get_if<TwoHeads>(&v_)) {
      // A change on one of two heads by its own peer: what the removal of
      // that head and the push of the last id build, made at once.
      if (dep && dep->peer == last_id.peer)
        for (int i = 0; i < 2; ++i)
          if (two->head(i) == *dep) {
            const ID other = two->head(1 - i);
            *two = TwoHeads{{last_id.peer, other.peer}, {last_id.counter, other.counter}};
            return;
          }
    } else if (const ID* one = std::get_if<ID>(&v_); one && dep && *one == *dep) {
      v_ = last_id;
      return;
    }
    update_beyond_common(last_id, deps);
  }
  void clear() { v_ = std::monostate{}; }

  // The ids in unspecified order / sorted by (peer, counter).
  std::vector<ID> ids() const;
  std::vector<ID> sorted_ids() const;
  template <class F>
  void for_each(F&& f) const {
    if (const auto* one = std::get_if<ID>(&v_)) {
      f(*one);
    } else if (const auto* two = std::get_if<TwoHeads>(&v_)) {
      f(two->head(0));
      f(two->head(1));
    } else if (const auto* many = std::get_if<2>(&v_)) {
      for (const auto& [p, c] : **many) f(ID{p, c});
    }
  }
  bool shares_map_with(const Frontiers& o) const {
    const auto* a = std::get_if<2>(&v_);
    const auto* b = std::get_if<2>(&o.v_);
    return a && b && *a == *b;
  }

  // LEB128 count, then the ids in ascending order, each LEB128 peer and
  // zigzag LEB128 counter.
  kestrane::base::Bytes encode() const;
  // Bytes after the last id are ignored; any fault is "Decode Frontiers error".
  static std::expected<Frontiers, VornError> decode(kestrane::base::ByteView bytes);

  // One id is always the single form, so a single id equals only another:
  // that common case is decided inline.
  friend bool operator==(const Frontiers& a, const Frontiers& b) {
    const auto* a1 = std::get_if<ID>(&a.v_);
    const auto* b1 = std::get_if<ID>(&b.v_);
    if (a1 || b1) return a1 && b1 && *a1 == *b1;
    // Two heads on both sides, as a version beside local edits mostly is.
    const auto* a2 = std::get_if<TwoHeads>(&a.v_);
    const auto* b2 = std::get_if<TwoHeads>(&b.v_);
    if (a2 && b2) return same_heads(*a2, *b2);
    return equal_beyond_single(a, b);
  }

 private:
  static bool equal_beyond_single(const Frontiers& a, const Frontiers& b);
  void update_beyond_common(ID last_id, const Frontiers& deps);
  // Two peers in iteration order: a map that took one peer and then another
  // iterates the newer one first.
  struct TwoHeads {
    PeerID peer[2];
    Counter counter[2];
    ID head(int i) const { return ID{peer[i], counter[i]}; }
  };
  static bool same_heads(const TwoHeads& a, const TwoHeads& b) {
    if (a.peer[0] == b.peer[0])
      return a.peer[1] == b.peer[1] && a.counter[0] == b.counter[0] && a.counter[1] == b.counter[1];
    return a.peer[0] == b.peer[1] && a.peer[1] == b.peer[0] && a.counter[0] == b.counter[1] &&
           a.counter[1] == b.counter[0];
  }
  std::variant<std::monostate, ID, std::shared_ptr<PeerCounterMap>, TwoHeads> v_;
};

// Frontiers([..]) with the head ids in their text form.
void debug_fmt(DebugFmt& f, const Frontiers& fr);

}  // namespace vorn
