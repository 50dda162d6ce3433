#pragma once

#include <algorithm>
#include <compare>
#include <memory>

#include "base/bytes.h"

namespace vorn {

// Immutable bytes shared by reference count: a value of the key-value store,
// a view into a decoded block or into a table file, or a buffer of its own.
class SharedBytes {
 public:
  SharedBytes() = default;
  static SharedBytes copy_of(kestrane::base::ByteView bytes) {
    return from(std::make_shared<const kestrane::base::Bytes>(bytes.begin(), bytes.end()));
  }
  static SharedBytes from(std::shared_ptr<const kestrane::base::Bytes> owner) {
    SharedBytes s;
    s.view_ = *owner;
    s.owner_ = std::move(owner);
    return s;
  }
  // A view into bytes kept alive by `owner`.
  static SharedBytes view_of(std::shared_ptr<const void> owner, kestrane::base::ByteView view) {
    SharedBytes s;
    s.owner_ = std::move(owner);
    s.view_ = view;
    return s;
  }

  kestrane::base::ByteView view() const { return view_; }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  SharedBytes slice(std::size_t from, std::size_t to) const { return view_of(owner_, view_.subspan(from, to - from)); }
  kestrane::base::Bytes to_vec() const { return {view_.begin(), view_.end()}; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::equal(a.view_.begin(), a.view_.end(), b.view_.begin(), b.view_.end());
  }

 private:
  std::shared_ptr<const void> owner_;
  kestrane::base::ByteView view_;
};

// Unsigned byte-wise order, a proper prefix first.
inline std::strong_ordering compare_keys(kestrane::base::ByteView a, kestrane::base::ByteView b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace vorn
