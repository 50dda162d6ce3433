#include "engine/utils/append_only_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/common/fault.h"

namespace vorn {

BytesSlice::BytesSlice(std::shared_ptr<const ByteStorage> data, std::uint32_t start, std::uint32_t end)
    : data_(std::move(data)), start_(start), end_(end) {
  if (start_ > end_ || (data_ ? end_ > data_->capacity : end_ != 0)) fault("assertion failed: start <= end");
}

void BytesSlice::unmerge(std::uint32_t end, std::shared_ptr<const ByteStorage> replaced) {
  if (end < start_ || end > end_) fault("assertion failed: start <= end");
  if (replaced) data_ = std::move(replaced);
  end_ = end;
}

BytesSlice BytesSlice::from_bytes(kestrane::base::ByteView bytes) {
  AppendOnlyBytes buf;
  buf.push_slice(bytes);
  return buf.slice(0, bytes.size());
}

kestrane::base::ByteView BytesSlice::bytes() const {
  if (start_ > end_ || (data_ ? end_ > data_->capacity : end_ != 0)) fault("assertion failed: start <= end");
  if (!data_) return {};
  return {data_->bytes.get() + start_, end_ - start_};
}

BytesSlice BytesSlice::slice(std::size_t from, std::size_t to) const {
  if (from > to || to > size()) fault("assertion failed: from <= to && to <= self.len()");
  return BytesSlice(data_, start_ + static_cast<std::uint32_t>(from), start_ + static_cast<std::uint32_t>(to));
}

std::expected<void, MergeFailed> BytesSlice::merge(const BytesSlice& next) {
  if (!can_merge(next)) return std::unexpected(MergeFailed{});
  merge_adjacent(next);
  return {};
}

void AppendOnlyBytes::reserve(std::size_t additional) {
  std::size_t need = len_ + additional;
  if (capacity() >= need) return;
  if (need > UINT32_MAX) fault("text buffer would exceed 4 GiB");
  std::size_t cap = std::max<std::size_t>(capacity() * 2, 32);
  while (cap < need) cap *= 2;
  cap = std::min<std::size_t>(cap, UINT32_MAX);
  auto next = std::make_shared<ByteStorage>();
  next->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  next->capacity = cap;
  if (len_ > 0) std::memcpy(next->bytes.get(), storage_->bytes.get(), len_);
  storage_ = std::move(next);
  // No mark holds for the new storage.
  cuts_.reset();
  counting_ = false;
  ++mark_;
}

void AppendOnlyBytes::truncate(std::size_t len) {
  if (len >= len_) return;
  AppendOnlyBytes next;
  if (len > 0) next.push_slice({storage_->bytes.get(), len});
  next.mark_ = mark_ + 1;
  *this = std::move(next);
}

void AppendOnlyBytes::truncate_to_mark(std::size_t len, std::uint64_t mark) {
  if (len >= len_) return;
  // The slices left uncounted end at the mark's length, which a truncate to
  // a length taken at that mark does not go below.
  if (counting_ && mark == mark_ && len >= mark_len_ && (!cuts_ || cuts_.use_count() == 1)) {
    // Nothing can read the bytes past `len`: they are given back.
    len_ = len;
    cuts_.reset();
    return;
  }
  truncate(len);
}

namespace {

// The blocks that count the slices cut since a mark come and go about one
// per import, as the text that held an older one goes: the last one let go
// waits in a slot for the next, one slot for all threads (more slots catch
// hardly more). The slot belongs to the block type the allocator is rebound
// to, so it only ever holds a block of that type.
template <class T>
struct CutCountAllocator {
  using value_type = T;
  CutCountAllocator() = default;
  template <class U>
  explicit CutCountAllocator(const CutCountAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n == 1)
      if (void* p = spare.exchange(nullptr, std::memory_order_acquire)) return static_cast<T*>(p);
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    void* empty = nullptr;
    if (n == 1 && spare.compare_exchange_strong(empty, p, std::memory_order_release, std::memory_order_relaxed)) return;
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const CutCountAllocator&, const CutCountAllocator<U>&) {
    return true;
  }

  static inline std::atomic<void*> spare{nullptr};
};

}  // namespace

void AppendOnlyBytes::slice_out_of_range() { fault("assertion failed: start <= end && end <= self.len()"); }

void AppendOnlyBytes::start_cut_count() const {
  auto keep = std::allocate_shared<std::shared_ptr<const ByteStorage>>(
      CutCountAllocator<std::shared_ptr<const ByteStorage>>{}, storage_);
  cuts_ = std::shared_ptr<const ByteStorage>(keep, keep->get());
}

void debug_fmt(DebugFmt& f, const BytesSlice& s) {
  auto b = s.bytes();
  f.record("BytesSlice")
      .field("data", std::vector<std::uint8_t>(b.begin(), b.end()))
      .field("start", s.start())
      .field("end", s.end())
      .finish();
}

}  // namespace vorn
