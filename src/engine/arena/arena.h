#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/debug.h"
#include "engine/common/fault.h"

namespace vorn {

// A slot's generation: never 0; 1 for a fresh slot, one more on each reuse,
// u32::MAX followed by 1.
struct Generation {
  std::uint32_t value = 1;

  Generation next() const { return {value == UINT32_MAX ? 1u : value + 1}; }
  friend bool operator==(const Generation&, const Generation&) = default;
};

// The handle of an arena value: its slot and the slot's generation when the
// value was stored. It stops resolving once the value is removed.
struct Index {
  std::uint32_t slot = 0;
  Generation generation;

  friend bool operator==(const Index&, const Index&) = default;
};

inline void debug_fmt(DebugFmt& f, Generation g) { f.tuple("Generation").field(g.value).finish(); }
inline void debug_fmt(DebugFmt& f, const Index& i) {
  f.record("Index").field("slot", i.slot).field("generation", i.generation).finish();
}

// A slot store with generation-guarded handles. Removing a value frees its
// slot; freed slots are reused most recently freed first, with the next
// generation, so an old handle never reaches the new value. The free list
// lives in the empty slots themselves.
template <class T>
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = default;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;
  // Entries are rebuilt, never assigned over.
  Arena& operator=(const Arena& o) {
    if (this != &o) {
      Arena copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  static Arena with_capacity(std::size_t n) {
    Arena a;
    a.storage_.reserve(n);
    return a;
  }

  // Taken by rvalue: a value is moved once, into its slot.
  Index insert(const T& value) { return insert(T(value)); }
  Index insert(T&& value) { return emplace(std::move(value)); }
  // Builds the value from `args` in its slot: nothing is built aside and
  // moved in.
  template <class... Args>
  Index emplace(Args&&... args) {
    if (len_ == UINT32_MAX) fault("Cannot insert more than u32::MAX elements into Arena");
    ++len_;
    if (first_free_ != 0) {
      std::uint32_t slot = first_free_ - 1;
      if (slot >= storage_.size()) {
        --len_;
        fault(std::string(kUnreachable) + ": first_free pointed past the end of the arena's storage");
      }
      Entry& e = storage_[slot];
      if (e.occupied) {
        --len_;
        fault(std::string(kUnreachable) + ": first_free pointed to an occupied entry");
      }
      Generation gen = e.generation.next();
      first_free_ = e.next_free;
      e.fill(gen, std::forward<Args>(args)...);
      return {slot, gen};
    }
    if (storage_.size() >= (std::size_t{1} << 32)) {
      --len_;
      fault(std::string(kUnreachable) + ": Arena storage exceeded what can be represented by a u32");
    }
    // The store grows out of line, so the append below never reallocates:
    // an insert keeps to a few registers and saves none.
    if (storage_.size() == storage_.capacity()) grow();
    if (storage_.data() + storage_.size() == storage_.data() + storage_.capacity()) __builtin_unreachable();
    storage_.emplace_back(Generation{}, std::in_place, std::forward<Args>(args)...);
    return {static_cast<std::uint32_t>(storage_.size() - 1), Generation{}};
  }

  std::optional<T> remove(Index i) {
    if (!resolves(i)) return std::nullopt;
    if (i.slot == UINT32_MAX) fault("u32 overflowed calculating free pointer from u32");
    if (len_ == 0) fault(kUnreachable);
    Entry& e = storage_[i.slot];
    std::optional<T> out(std::move(e.value));
    e.empty(first_free_);
    first_free_ = i.slot + 1;
    --len_;
    return out;
  }

  T* get(Index i) { return resolves(i) ? &storage_[i.slot].value : nullptr; }
  const T* get(Index i) const { return resolves(i) ? &storage_[i.slot].value : nullptr; }
  bool contains(Index i) const { return resolves(i); }
  // A handle its owner's own links keep live (a tree's parent link) is
  // taken as it is: no generation to compare on a hot climb.
  T& live(Index i) { return storage_[i.slot].value; }
  const T& live(Index i) const { return storage_[i.slot].value; }

  // Exclusive access to two values at once (a node and its parent).
  std::pair<T*, T*> get2_mut(Index a, Index b) {
    if (a == b) fault("Arena::get2_mut is called with two identical indices");
    if (a.slot == b.slot) {
      if (T* x = get(a)) return {x, nullptr};
      return {nullptr, get(b)};
    }
    return {get(a), get(b)};
  }

  // The number of live values.
  std::uint32_t len() const { return len_; }
  std::size_t slots() const { return storage_.size(); }
  void reserve(std::size_t n) { storage_.reserve(n); }
  std::size_t heap_bytes() const { return storage_.capacity() * sizeof(Entry); }

  // Calls f(Index, const T&) for every live value, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t s = 0; s < storage_.size(); ++s) {
      const Entry& e = storage_[s];
      if (e.occupied) f(Index{static_cast<std::uint32_t>(s), e.generation}, e.value);
    }
  }

  // For invariant checks: the free list visits every empty slot exactly once
  // and the live count matches the occupied slots.
  bool check_free_list() const {
    std::size_t empty = 0, occupied = 0;
    for (const Entry& e : storage_) (e.occupied ? occupied : empty)++;
    if (occupied != len_) return false;
    std::vector<bool> seen(storage_.size());
    std::size_t visited = 0;
    for (std::uint32_t p = first_free_; p != 0;) {
      std::uint32_t slot = p - 1;
      if (slot >= storage_.size() || storage_[slot].occupied || seen[slot]) return false;
      seen[slot] = true;
      ++visited;
      p = storage_[slot].next_free;
    }
    return visited == empty;
  }

 private:
  bool resolves(Index i) const {
    // Compared in bytes: the entry count would take a division by the
    // entry's size on every look-up.
    const auto bytes = static_cast<std::size_t>(reinterpret_cast<const char*>(storage_.data() + storage_.size()) -
                                                reinterpret_cast<const char*>(storage_.data()));
    if (static_cast<std::size_t>(i.slot) * sizeof(Entry) >= bytes) return false;
    const Entry& e = storage_[i.slot];
    return e.occupied && e.generation == i.generation;
  }

  // The free-list link shares the value's room: it is meaningful only while
  // the slot is empty.
  struct Entry {
    Generation generation;
    bool occupied = false;
    union {
      T value;
      std::uint32_t next_free;  // slot + 1 of the next free slot; 0 for none
    };

    template <class... Args>
    Entry(Generation g, std::in_place_t, Args&&... args) : generation(g), occupied(true) {
      build(std::forward<Args>(args)...);
    }
    Entry(const Entry& o) : generation(o.generation), occupied(o.occupied) {
      if (occupied) {
        ::new (&value) T(o.value);
      } else {
        next_free = o.next_free;
      }
    }
    Entry(Entry&& o) noexcept : generation(o.generation), occupied(o.occupied) {
      if (occupied) {
        ::new (&value) T(std::move(o.value));
      } else {
        next_free = o.next_free;
      }
    }
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (occupied) std::destroy_at(&value);
    }
    template <class... Args>
    void fill(Generation g, Args&&... args) {
      build(std::forward<Args>(args)...);
      generation = g;
      occupied = true;
    }
    // An aggregate (a tree's leaf) takes its fields in braces.
    template <class... Args>
    void build(Args&&... args) {
      if constexpr (std::is_constructible_v<T, Args&&...>) {
        ::new (&value) T(std::forward<Args>(args)...);
      } else {
        ::new (&value) T{std::forward<Args>(args)...};
      }
    }
    void empty(std::uint32_t next) {
      std::destroy_at(&value);
      occupied = false;
      next_free = next;
    }
  };

  // Doubles the room, as the vector's own growth would.
  [[gnu::noinline]] void grow() { storage_.reserve(storage_.empty() ? 1 : 2 * storage_.size()); }

  std::vector<Entry> storage_;
  std::uint32_t len_ = 0;
  std::uint32_t first_free_ = 0;
};

}  // namespace vorn
