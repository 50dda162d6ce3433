#pragma once

// Text in memory from malloc, which can be handed as it stands to an owner
// who frees it with free(): a text written once for the host keeps no copy.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace kestrane::base {

// Memory from malloc handed to a new owner, who frees it with free(); null
// when nothing was ever reserved.
template <class T>
struct MallocBlock {
  T* data;
  std::size_t size;
  std::size_t capacity;
};

class MallocText {
 public:
  MallocText() = default;
  explicit MallocText(std::size_t reserve) { this->reserve(reserve); }
  ~MallocText() { std::free(data_); }
  MallocText(const MallocText&) = delete;
  MallocText& operator=(const MallocText&) = delete;
  MallocText(MallocText&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  MallocText& operator=(MallocText&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char* data() { return data_; }
  const char* data() const { return data_; }
  std::string_view view() const { return {data_, size_}; }

  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  // Bytes past the old size are left unwritten for the caller to fill.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  MallocText& operator+=(char c) {
    if (size_ == capacity_) grow_to(size_ + 1);
    data_[size_++] = c;
    return *this;
  }
  MallocText& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void append(const char* p, std::size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) grow_to(size_ + n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void append(const char* begin, const char* end) { append(begin, static_cast<std::size_t>(end - begin)); }

  // The memory, handed over; the text is empty afterwards.
  MallocBlock<char> release() {
    MallocBlock<char> r{data_, size_, capacity_};
    data_ = nullptr;
    size_ = capacity_ = 0;
    return r;
  }

 private:
  // At least `n`, and at least twice what there was, so appends stay linear.
  void grow_to(std::size_t n);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kestrane::base
