#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "engine/common/debug.h"

namespace vorn {

// The storage shared by a buffer and every slice cut from it. Bytes below the
// buffer's length never change, so slices read it without locks.
struct ByteStorage {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
};

// The error of a byte-slice merge whose slices are not adjacent in one storage.
struct MergeFailed {
  friend bool operator==(const MergeFailed&, const MergeFailed&) = default;
};
inline void debug_fmt(DebugFmt& f, const MergeFailed&) { f.write("MergeFailed"); }

// A run of bytes of one storage, kept alive by its shared reference.
class BytesSlice {
 public:
  BytesSlice() = default;
  BytesSlice(std::shared_ptr<const ByteStorage> data, std::uint32_t start, std::uint32_t end);

  // A slice over a fresh storage holding a copy of the bytes.
  static BytesSlice from_bytes(kestrane::base::ByteView bytes);

  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  kestrane::base::ByteView bytes() const;
  std::string_view as_chars() const { return kestrane::base::as_chars(bytes()); }
  const ByteStorage* storage() const { return data_.get(); }

  // [from, to) of this slice (an empty range is allowed).
  BytesSlice slice(std::size_t from, std::size_t to) const;
  // Adjacent in the same storage (identity, not equal bytes).
  bool can_merge(const BytesSlice& next) const;
  std::expected<void, MergeFailed> merge(const BytesSlice& next);

  friend bool operator==(const BytesSlice& a, const BytesSlice& b) {
    auto x = a.bytes(), y = b.bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const ByteStorage> data_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
};

// An append-only byte buffer. Growth switches to new storage and leaves the
// old one to the slices that still hold it, so no slice ever sees a byte move.
// Move-only: a copy would share storage and its appends would overwrite
// bytes the original's slices still read.
class AppendOnlyBytes {
 public:
  AppendOnlyBytes() = default;
  AppendOnlyBytes(const AppendOnlyBytes&) = delete;
  AppendOnlyBytes& operator=(const AppendOnlyBytes&) = delete;
  AppendOnlyBytes(AppendOnlyBytes&& o) noexcept : storage_(std::move(o.storage_)), len_(o.len_) { o.len_ = 0; }
  AppendOnlyBytes& operator=(AppendOnlyBytes&& o) noexcept {
    storage_ = std::move(o.storage_);
    len_ = o.len_;
    o.len_ = 0;
    return *this;
  }

  // Keeps the first `len` bytes in new storage; slices cut before keep the
  // old storage and stay valid.
  void truncate(std::size_t len);

  void reserve(std::size_t additional);
  void push_slice(kestrane::base::ByteView bytes);
  void push_str(std::string_view text) { push_slice(kestrane::base::as_bytes(text)); }
  BytesSlice slice(std::size_t start, std::size_t end) const;
  // The bytes so far, without a slice's shared reference: valid until the
  // next push or truncate.
  std::string_view chars() const {
    return storage_ ? kestrane::base::as_chars({storage_->bytes.get(), len_}) : std::string_view();
  }

  std::size_t len() const { return len_; }
  std::size_t capacity() const { return storage_ ? storage_->capacity : 0; }

 private:
  std::shared_ptr<ByteStorage> storage_;
  std::size_t len_ = 0;
};

// BytesSlice { data: [..], start: .., end: .. }
void debug_fmt(DebugFmt& f, const BytesSlice& s);

}  // namespace vorn
