#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/message.h"

namespace kestrane::transport {

// A first-in first-out queue that keeps its slots: a deque allocates and
// frees a block every few items, and for items the size of a message that is
// the allocator's slow path. Here the slots stay once the queue has grown,
// and only an item's own buffers come and go.
template <class T>
class SlotQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push_back(const T& m) {
    free_slot().emplace(m);
    ++size_;
  }
  void push_back(T&& m) {
    free_slot().emplace(std::move(m));
    ++size_;
  }

  T& front() { return *slots_[head_]; }

  void pop_front() {
    slots_[head_].reset();
    head_ = next(head_);
    if (--size_ == 0) settle_empty();
  }

  void clear() {
    while (!empty()) pop_front();
  }

 private:
  // Slots kept while the queue is empty; a queue that once held many gives the rest back.
  static constexpr std::size_t kKeptSlots = 16;

  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  void settle_empty() {
    head_ = 0;
    if (slots_.size() > kKeptSlots) slots_ = std::vector<std::optional<T>>(kKeptSlots);
  }

  // The empty slot after the last message; the slots are doubled (in order) when all are taken.
  std::optional<T>& free_slot() {
    if (size_ == slots_.size()) {
      std::vector<std::optional<T>> grown(slots_.empty() ? 4 : slots_.size() * 2);
      for (std::size_t i = 0, at = head_; i < size_; ++i, at = next(at)) grown[i] = std::move(slots_[at]);
      slots_ = std::move(grown);
      head_ = 0;
    }
    std::size_t tail = head_ + size_;
    if (tail >= slots_.size()) tail -= slots_.size();
    return slots_[tail];
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A transport's queue of decoded messages.
using MessageQueue = SlotQueue<core::Message>;

}  // namespace kestrane::transport
