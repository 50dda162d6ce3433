/*
 * Builds, cuts and joins text that sits either in an arena slice or in an owned string, with a
 * character count cached beside it. Positions arrive in characters and become byte offsets through
 * unicode_to_utf8_index, and whatever changes the bytes must adjust the count with them. For owned
 * text the merges add bytes without looking at capacity, so can_merge has to be asked first where
 * the text must not grow.
 */
#include "engine/utils/string_slice.h"

#include "base/utf8.h"
#include "engine/common/fault.h"
#include "engine/utils/text_position.h"

namespace vorn {

StringSlice StringSlice::from_bytes_slice(BytesSlice slice) {
  std::string_view text = slice.as_chars();
  // The count below only tells lead bytes from continuation bytes, so validity has to be settled
  // first.
  if (!kestrane::base::is_valid_utf8(text)) fault("called `Result::unwrap()` on an `Err` value: Utf8Error");
  std::uint32_t n = unicode_len_of(text);
  return StringSlice(std::move(slice), n);
}

StringSlice StringSlice::owned(std::string text) {
  std::uint32_t n = unicode_len_of(text);
  return StringSlice(std::move(text), n);
}

StringSlice StringSlice::fresh() {
  std::string s;
  s.reserve(kFreshCapacity);
  return StringSlice(std::move(s), 0);
}

std::string_view StringSlice::as_str() const {
  if (const auto* s = std::get_if<std::string>(&bytes_)) return *s;
  return std::get<BytesSlice>(bytes_).as_chars();
}

StringSlice StringSlice::split(std::uint32_t p) {
  if (p > unicode_len_) fault("assertion failed: pos <= self.len_unicode()");
  // Taken while the text is still whole: for "aéb" and p = 2 the offset is 1 + 2 = 3 bytes, and
  // one character is left for the tail.
  std::size_t b = unicode_to_utf8_index(as_str(), p);
  std::uint32_t rest = unicode_len_ - p;
  unicode_len_ = p;
  if (auto* s = std::get_if<std::string>(&bytes_)) {
    std::string tail = s->substr(b);
    s->erase(b);
    return StringSlice(std::move(tail), rest);
  }
  BytesSlice& slice = std::get<BytesSlice>(bytes_);
  // The tail is cut first because it needs the old size.
  BytesSlice tail = slice.slice(b, slice.size());
  slice = slice.slice(0, b);
  return StringSlice(std::move(tail), rest);
}

bool StringSlice::try_insert(std::uint32_t p, StringSlice& other) {
  if (p > unicode_len_) fault("assertion failed: pos <= self.len_unicode()");
  auto* s = std::get_if<std::string>(&bytes_);
  if (!s) return false;
  std::string_view add = other.as_str();
  // Measured in bytes, not characters: with capacity 32 and 30 bytes held, "é" (2 bytes) goes in
  // and "éa" (3 bytes) is refused before anything changes.
  if (s->size() + add.size() > s->capacity()) return false;
  s->insert(unicode_to_utf8_index(*s, p), add);
  unicode_len_ += other.unicode_len_;
  return true;
}

bool StringSlice::can_merge(const StringSlice& next) const {
  const auto* a = std::get_if<BytesSlice>(&bytes_);
  const auto* b = std::get_if<BytesSlice>(&next.bytes_);
  if (a && b) return a->can_merge(*b);
  const auto* x = std::get_if<std::string>(&bytes_);
  const auto* y = std::get_if<std::string>(&next.bytes_);
  // A mixed pair leaves x or y null and so cannot merge.
  return x && y && x->size() + y->size() <= x->capacity();
}

void StringSlice::merge_right(const StringSlice& next) {
  if (auto* a = std::get_if<BytesSlice>(&bytes_)) {
    const auto* b = std::get_if<BytesSlice>(&next.bytes_);
    if (!b || !a->merge(*b)) fault("called `Result::unwrap()` on an `Err` value: MergeFailed");
  } else {
    const auto* y = std::get_if<std::string>(&next.bytes_);
    if (!y) fault(kUnreachable);
    std::get<std::string>(bytes_).append(*y);
  }
  unicode_len_ += next.unicode_len_;
}

void StringSlice::merge_left(const StringSlice& prev) {
  if (auto* a = std::get_if<BytesSlice>(&bytes_)) {
    const auto* b = std::get_if<BytesSlice>(&prev.bytes_);
    // Merging extends a slice at its end, so the join starts from a copy of prev, which itself
    // stays unchanged.
    BytesSlice joined = b ? *b : BytesSlice();
    if (!b || !joined.merge(*a)) fault("called `Result::unwrap()` on an `Err` value: MergeFailed");
    *a = std::move(joined);
  } else {
    const auto* y = std::get_if<std::string>(&prev.bytes_);
    if (!y) fault(kUnreachable);
    std::get<std::string>(bytes_).insert(0, *y);
  }
  unicode_len_ += prev.unicode_len_;
}

void debug_fmt(DebugFmt& f, const StringSlice& s) { f.record("StringSlice").field("bytes", s.as_str()).finish(); }

}  // namespace vorn
