#pragma once

// Exported objects live in a reference-counted block; the host sees the
// object's address as an opaque non-zero u64, and each such value it holds
// is one strong reference.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "base/panic.h"

namespace kestrane::ffi {

template <class T>
class ObjectRef {
 public:
  // A new object carrying one reference.
  template <class... Args>
  static ObjectRef make(Args&&... args) {
    auto* block = new ControlBlock;
    try {
      new (block->storage) T(std::forward<Args>(args)...);
    } catch (...) {
      delete block;
      throw;
    }
    return ObjectRef(block);
  }

  // Takes over the reference that a handle stands for.
  static ObjectRef adopt(std::uint64_t handle) { return ObjectRef(block_of(handle)); }
  // Adds a reference to the object a handle names.
  static ObjectRef share(std::uint64_t handle) {
    ControlBlock* b = block_of(handle);
    increment(b);
    return ObjectRef(b);
  }

  ObjectRef(const ObjectRef& o) : block_(o.block_) { increment(block_); }
  ObjectRef(ObjectRef&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  ObjectRef& operator=(ObjectRef o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~ObjectRef() { reset(); }

  T* get() const { return std::launder(reinterpret_cast<T*>(block_->storage)); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  std::uint64_t handle() const { return reinterpret_cast<std::uint64_t>(block_->storage); }
  // Hands this reference to the host.
  std::uint64_t into_handle() && { return reinterpret_cast<std::uint64_t>(std::exchange(block_, nullptr)->storage); }
  std::uint64_t strong_count() const { return block_->strong.load(std::memory_order_acquire); }

  void reset() {
    ControlBlock* b = std::exchange(block_, nullptr);
    if (b && b->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      get_from(b)->~T();
      delete b;
    }
  }

 private:
  struct ControlBlock {
    std::atomic<std::uint64_t> strong{1};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  explicit ObjectRef(ControlBlock* b) : block_(b) {}
  static T* get_from(ControlBlock* b) { return std::launder(reinterpret_cast<T*>(b->storage)); }
  static ControlBlock* block_of(std::uint64_t handle) {
    return reinterpret_cast<ControlBlock*>(reinterpret_cast<unsigned char*>(handle) - offsetof(ControlBlock, storage));
  }
  static void increment(ControlBlock* b) {
    // A count this large means references leak without end: stop rather than wrap.
    if (b->strong.fetch_add(1, std::memory_order_relaxed) >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      std::abort();
  }

  ControlBlock* block_;
};

// clone_<object>: one more reference, the same value back (0 stays 0).
template <class T>
std::uint64_t clone_handle(std::uint64_t handle) {
  if (handle == 0) return 0;
  return ObjectRef<T>::share(handle).into_handle();
}

// free_<object>: releases one reference (0 is ignored).
template <class T>
void release_handle(std::uint64_t handle) {
  if (handle != 0) ObjectRef<T>::adopt(handle).reset();
}

}  // namespace kestrane::ffi
