#pragma once

// Exported objects live in a reference-counted block. The host never sees
// the block: it holds handles from the handle table (ffi/handle_table.h),
// each value it holds one counted host reference, and the table holds one
// reference to the block while any host reference or call on it is left.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "ffi/handle_table.h"

namespace kestrane::ffi {

// The name the host knows an exported type by; the generated types give
// one for each object of the interface.
template <class T>
struct HandleName;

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

  // One more reference to an object a running call keeps alive.
  static ObjectRef share(T* object) {
    ControlBlock* b = block_of(object);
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

  T* get() const { return get_from(block_); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  // Hands this reference to the handle table: a new handle carrying one host reference.
  std::uint64_t into_handle() && { return handle_table().issue(handle_type(), get_from(std::exchange(block_, nullptr))); }
  std::uint64_t strong_count() const { return block_->strong.load(std::memory_order_acquire); }

  void reset() {
    ControlBlock* b = std::exchange(block_, nullptr);
    if (b && b->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      get_from(b)->~T();
      delete b;
    }
  }

  static const HandleType& handle_type() {
    static constexpr HandleType kType{HandleName<T>::value, &drop};
    return kType;
  }

 private:
  struct ControlBlock {
    std::atomic<std::uint64_t> strong{1};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  explicit ObjectRef(ControlBlock* b) : block_(b) {}
  static T* get_from(ControlBlock* b) { return std::launder(reinterpret_cast<T*>(b->storage)); }
  static ControlBlock* block_of(T* object) {
    return reinterpret_cast<ControlBlock*>(reinterpret_cast<unsigned char*>(object) - offsetof(ControlBlock, storage));
  }
  static void increment(ControlBlock* b) {
    // A count this large means references leak without end: stop rather than wrap.
    if (b->strong.fetch_add(1, std::memory_order_relaxed) >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      std::abort();
  }
  // The handle table lets go of its reference.
  static void drop(void* object) { ObjectRef(block_of(static_cast<T*>(object))).reset(); }

  ControlBlock* block_;
};

// A method's receiver: one host reference taken for the call; the object
// stays alive until the call ends.
template <class T>
class HandleCall {
 public:
  HandleCall(HandleTable::Slot* slot, T* object) : slot_(slot), object_(object) {}
  HandleCall(const HandleCall&) = delete;
  HandleCall& operator=(const HandleCall&) = delete;
  ~HandleCall() { handle_table().leave(slot_); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

 private:
  HandleTable::Slot* slot_;
  T* object_;
};

}  // namespace kestrane::ffi
