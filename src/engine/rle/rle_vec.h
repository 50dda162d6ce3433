#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorn {

// The run-length contract every sequence element of the engine follows:
// `content_len` and `atom_len` (atoms are op counters), `can_merge(next)`
// when next directly continues this element, `merge(next)` appending it, and
// `slice(from, to)` a new element over atoms [from, to).
template <class T>
concept RleElement = requires(T& t, const T& c, std::size_t i) {
  { c.atom_len() } -> std::convertible_to<std::size_t>;
  { c.can_merge(c) } -> std::same_as<bool>;
  t.merge(c);
  { c.slice(i, i) } -> std::same_as<T>;
};

// An ordered list of run-length elements with room for one inline: a change
// most often holds a single op. Elements are only appended, merged into the
// last one when it continues it.
template <class T>
class RleVec {
 public:
  RleVec() = default;

  // Merges into the last element when the element type's append condition
  // (`can_append_after`, when it has one) and `can_merge` accept it; returns
  // whether it merged, `elem` then used up.
  bool push(const T& elem) { return push(T(elem)); }
  bool push(T&& elem) {
    T* last = last_mut();
    if (last) {
      bool append_ok = true;
      if constexpr (requires { last->can_append_after(elem); }) append_ok = last->can_append_after(elem);
      if (append_ok && last->can_merge(elem)) {
        last->merge(std::move(elem));
        return true;
      }
    }
    if (heap_.empty() && !single_) {
      single_.emplace(std::move(elem));
    } else {
      if (single_) {
        heap_.reserve(4);
        heap_.push_back(std::move(*single_));
        single_.reset();
      }
      heap_.push_back(std::move(elem));
    }
    return false;
  }

  // push(make()), the element that `make` returns built straight into the
  // inline room when it is the first: no temporary moved there and dropped.
  template <class F>
  bool push_made(F&& make) {
    if (heap_.empty() && !single_) {
      single_.emplace(Made<F>{make});
      return false;
    }
    return push(make());
  }

  // Empties it, keeping the room the heap part had.
  void clear() {
    single_.reset();
    heap_.clear();
  }

  // Back to its first `n` elements, the n-th made `last` again: undoes the
  // pushes since it held n elements and ended with `last`.
  void restore(std::size_t n, T last) {
    if (n == 0) {
      clear();
    } else if (heap_.empty()) {
      single_.emplace(std::move(last));
    } else {
      heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(std::min(n, heap_.size())), heap_.end());
      heap_.back() = std::move(last);
    }
  }

  std::size_t size() const { return heap_.empty() ? (single_ ? 1 : 0) : heap_.size(); }
  bool empty() const { return size() == 0; }
  std::span<const T> items() const {
    if (!heap_.empty()) return heap_;
    if (single_) return {&*single_, 1};
    return {};
  }
  std::span<T> items_mut() {
    if (!heap_.empty()) return heap_;
    if (single_) return {&*single_, 1};
    return {};
  }
  const T* begin() const { return items().data(); }
  const T* end() const { return items().data() + size(); }
  const T& operator[](std::size_t i) const { return items()[i]; }

 private:
  T* last_mut() {
    if (!heap_.empty()) return &heap_.back();
    return single_ ? &*single_ : nullptr;
  }
  // Converts to what `make()` returns, which the element is initialized
  // from in place.
  template <class F>
  struct Made {
    F& make;
    operator T() const { return make(); }  // NOLINT: converts by design
  };

  std::optional<T> single_;
  std::vector<T> heap_;
};

}  // namespace vorn
