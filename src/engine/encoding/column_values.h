#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// The few values a block's column gives, read without an allocation when
// they fit in place: a block of one or two changes needs no heap for them.

namespace vorn {

template <class T, std::size_t N = 8>
class ColumnValues {
 public:
  void push_back(T v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      if (size_ == N) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(v);
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  T operator[](std::size_t i) const { return size_ <= N ? inline_[i] : heap_[i]; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

// Exactly `n` values of a decoder whose next() gives an expected optional:
// false when one fails or the column ends before them, as its decode_n
// would refuse them.
template <class Decoder, class Out>
bool read_column_values(Decoder& dec, std::size_t n, Out& out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto v = dec.next();
    if (!v || !*v) return false;
    out.push_back(**v);
  }
  return true;
}

// The same for a delta-of-delta column read as 32-bit values: each must lie
// in 0 to 2^32 - 1.
template <class Decoder, class Out>
bool read_column_u32(Decoder& dec, std::size_t n, Out& out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto v = dec.next();
    if (!v || !*v || **v < 0 || **v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return false;
    out.push_back(static_cast<std::uint32_t>(**v));
  }
  return true;
}

}  // namespace vorn
