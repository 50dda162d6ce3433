#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "engine/common/fault.h"

namespace vorn {

// A push into a full array; its debug text is "CapacityError".
struct CapacityError {
  friend bool operator==(CapacityError, CapacityError) = default;
};
// A push that must not fail, into a full array.
inline constexpr const char* kArrayVecFull = "called `Result::unwrap()` on an `Err` value: CapacityError";

// A vector of at most N elements stored inline: the children of a tree node,
// the steps of a path, the values of a list delta item. Exceeding the capacity
// is a fault.
template <class T, std::size_t N>
class ArrayVec {
  static_assert(N > 0 && N < 256);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  ArrayVec() noexcept = default;
  ArrayVec(std::initializer_list<T> items) {
    for (const T& v : items) push_back(v);
  }
  ArrayVec(const ArrayVec& o) { copy_from(o); }
  ArrayVec(ArrayVec&& o) noexcept(std::is_nothrow_move_constructible_v<T>) { move_from(o); }
  ArrayVec& operator=(const ArrayVec& o) {
    if (this != &o) {
      clear();
      copy_from(o);
    }
    return *this;
  }
  ArrayVec& operator=(ArrayVec&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      clear();
      move_from(o);
    }
    return *this;
  }
  ~ArrayVec() { clear(); }

  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == N; }

  T* data() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* begin() { return data(); }
  T* end() { return data() + len_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + len_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  T& back() { return data()[len_ - 1]; }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[len_ - 1]; }
  std::span<T> span() { return {data(), len_}; }
  std::span<const T> span() const { return {data(), len_}; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (len_ == N) fault(kArrayVecFull);
    T* p = ::new (static_cast<void*>(data() + len_)) T(std::forward<Args>(args)...);
    ++len_;
    return *p;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  std::expected<void, CapacityError> try_push(T v) {
    if (len_ == N) return std::unexpected(CapacityError{});
    emplace_back(std::move(v));
    return {};
  }

  // Inserts at `pos` (at most size()); later elements move up by one.
  void insert(std::size_t pos, T v) {
    if (len_ == N) fault(kArrayVecFull);
    if (pos > len_) fault("ArrayVec: insertion index out of bounds");
    if (pos == len_) {
      emplace_back(std::move(v));
      return;
    }
    T* d = data();
    ::new (static_cast<void*>(d + len_)) T(std::move(d[len_ - 1]));
    for (std::size_t i = len_ - 1; i > pos; --i) d[i] = std::move(d[i - 1]);
    d[pos] = std::move(v);
    ++len_;
  }

  // Removes and returns the element at `pos`; later elements move down.
  T remove(std::size_t pos) {
    if (pos >= len_) fault("ArrayVec: removal index out of bounds");
    T* d = data();
    T out = std::move(d[pos]);
    for (std::size_t i = pos; i + 1 < len_; ++i) d[i] = std::move(d[i + 1]);
    pop_back();
    return out;
  }

  // Removes the elements in [a, b); later elements move down.
  void erase(std::size_t a, std::size_t b) {
    if (a > b || b > len_) fault("ArrayVec: range out of bounds");
    if (a == b) return;
    T* d = data();
    std::size_t gap = b - a;
    for (std::size_t i = a; i + gap < len_; ++i) d[i] = std::move(d[i + gap]);
    truncate(len_ - gap);
  }

  void pop_back() {
    --len_;
    std::destroy_at(data() + len_);
  }
  void truncate(std::size_t n) {
    if constexpr (std::is_trivially_destructible_v<T>) {
      if (len_ > n) len_ = static_cast<std::uint8_t>(n);
    } else {
      while (len_ > n) pop_back();
    }
  }
  void clear() { truncate(0); }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    if (a.len_ != b.len_) return false;
    for (std::size_t i = 0; i < a.len_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  // Into an empty array. Plain values (a node's entries, a path's steps)
  // are copied as bytes, in one go.
  void copy_from(const ArrayVec& o) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memcpy(storage_, o.storage_, sizeof(T) * o.len_);
      len_ = o.len_;
    } else {
      for (const T& v : o) emplace_back(v);
    }
  }
  void move_from(ArrayVec& o) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      copy_from(o);
    } else {
      for (T& v : o) emplace_back(std::move(v));
    }
    o.clear();
  }

  alignas(T) std::byte storage_[sizeof(T) * N];
  std::uint8_t len_ = 0;
};

}  // namespace vorn
