#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "engine/common/debug.h"
#include "engine/common/fault.h"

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
  // This slice cut to [0, to) in place: slice(0, to) with no second owner.
  void truncate(std::size_t to) {
    if (to > size()) fault("assertion failed: from <= to && to <= self.len()");
    end_ = start_ + static_cast<std::uint32_t>(to);
  }
  // Adjacent in the same storage (identity, not equal bytes). Inline: the
  // text tree asks it of neighbours at every insert.
  bool can_merge(const BytesSlice& next) const { return data_ == next.data_ && end_ == next.start_; }
  std::expected<void, MergeFailed> merge(const BytesSlice& next);
  // merge for a `next` that can_merge accepted already.
  void merge_adjacent(const BytesSlice& next) {
    // The joined slice reaches the bytes `next` does: it holds what counts them.
    if (takes_owner_of(next)) data_ = next.data_;
    end_ = next.end_;
  }
  // As above, taking the owner of a `next` that is used up.
  void merge_adjacent(BytesSlice&& next) {
    if (takes_owner_of(next)) data_ = std::move(next.data_);
    end_ = next.end_;
  }
  // As above, the owner given up moved into `replaced` (left as it is when
  // the slice keeps its own): with the old end, what undoes the merge.
  void merge_adjacent(BytesSlice&& next, std::shared_ptr<const ByteStorage>& replaced) {
    if (takes_owner_of(next)) {
      replaced = std::move(data_);
      data_ = std::move(next.data_);
    }
    end_ = next.end_;
  }
  // Undoes a merge_adjacent that moved the end from `end`, and the owner
  // from `replaced` when it held one.
  void unmerge(std::uint32_t end, std::shared_ptr<const ByteStorage> replaced);

  friend bool operator==(const BytesSlice& a, const BytesSlice& b) {
    auto x = a.bytes(), y = b.bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  friend class AppendOnlyBytes;
  // A buffer's cut, in bounds it checked already.
  struct Checked {};
  BytesSlice(Checked, std::shared_ptr<const ByteStorage> data, std::uint32_t start, std::uint32_t end)
      : data_(std::move(data)), start_(start), end_(end) {}

  bool takes_owner_of(const BytesSlice& next) const {
    return next.start_ != next.end_ && (data_.owner_before(next.data_) || next.data_.owner_before(data_));
  }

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
  AppendOnlyBytes(AppendOnlyBytes&& o) noexcept
      : storage_(std::move(o.storage_)),
        cuts_(std::move(o.cuts_)),
        len_(o.len_),
        mark_(o.mark_),
        mark_len_(o.mark_len_),
        counting_(o.counting_) {
    o.len_ = 0;
    o.counting_ = false;
  }
  AppendOnlyBytes& operator=(AppendOnlyBytes&& o) noexcept {
    storage_ = std::move(o.storage_);
    cuts_ = std::move(o.cuts_);
    len_ = o.len_;
    mark_ = o.mark_;
    mark_len_ = o.mark_len_;
    counting_ = o.counting_;
    o.len_ = 0;
    o.counting_ = false;
    return *this;
  }

  // Keeps the first `len` bytes in new storage; slices cut before keep the
  // old storage and stay valid.
  void truncate(std::size_t len);

  // From here on the slices cut that reach past the length now are
  // counted, so that a truncate back to a length taken now can tell whether
  // any of them is left. A slice of bytes before it reads nothing a
  // truncate to the mark gives back. Inline: every import marks, mostly
  // with no count to let go.
  std::uint64_t mark() {
    // Nothing cut since the last mark: it serves as well, with no new count.
    if (counting_ && !cuts_) return mark_;
    if (cuts_) cuts_.reset();
    counting_ = true;
    mark_len_ = len_;
    return ++mark_;
  }
  // As truncate, but in place when `mark` is the last mark, the storage has
  // not moved since, and no slice cut since the mark is left: what is pushed
  // next then continues the bytes before it, as it would had they never
  // been pushed.
  void truncate_to_mark(std::size_t len, std::uint64_t mark);
  // Ends the last mark: no slice is counted until the next, and a truncate
  // to it or an earlier one copies.
  void end_mark() {
    if (!counting_) return;
    cuts_.reset();
    counting_ = false;
  }

  void reserve(std::size_t additional);
  // Inline: text is pushed a few bytes at a time, into room there mostly is.
  void push_slice(kestrane::base::ByteView bytes) {
    if (capacity() - len_ < bytes.size()) reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(storage_->bytes.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }
  void push_str(std::string_view text) { push_slice(kestrane::base::as_bytes(text)); }
  // Inline but for the first count since a mark: every inserted text is cut.
  BytesSlice slice(std::size_t start, std::size_t end) const {
    if (start > end || end > len_) slice_out_of_range();
    const auto from = static_cast<std::uint32_t>(start), to = static_cast<std::uint32_t>(end);
    if (!counting_ || end <= mark_len_) return BytesSlice(BytesSlice::Checked{}, storage_, from, to);
    if (!cuts_) start_cut_count();
    return BytesSlice(BytesSlice::Checked{}, cuts_, from, to);
  }
  // The bytes pushed so far, read in place: valid until the next push or
  // truncate, where a slice would hold the storage.
  kestrane::base::ByteView view() const {
    return storage_ ? kestrane::base::ByteView(storage_->bytes.get(), len_) : kestrane::base::ByteView();
  }

  std::size_t len() const { return len_; }
  // The storage pushes go to now; slices cut before it moved hold older ones.
  const ByteStorage* storage() const { return storage_.get(); }
  std::size_t capacity() const { return storage_ ? storage_->capacity : 0; }

 private:
  [[noreturn]] static void slice_out_of_range();
  // Starts the count that the slices cut until the next mark hold.
  void start_cut_count() const;

  std::shared_ptr<ByteStorage> storage_;
  // While counting: null until a slice is cut, then the storage under a
  // count of its own, which every slice cut since the mark holds (a slice
  // merged with one of them takes its count too).
  mutable std::shared_ptr<const ByteStorage> cuts_;
  std::size_t len_ = 0;
  std::uint64_t mark_ = 0;
  // The length at the last mark: slices that end there or before are not
  // counted.
  std::size_t mark_len_ = 0;
  bool counting_ = false;
};

// BytesSlice { data: [..], start: .., end: .. }
void debug_fmt(DebugFmt& f, const BytesSlice& s);

}  // namespace vorn
