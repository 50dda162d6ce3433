#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "engine/common/debug.h"

namespace vorn {

class VornError;

// An immutable interned text: map keys, root container names, style keys.
// Up to 7 bytes live inside the value; longer texts are shared through the
// process-wide interner, so equal long texts share one copy while anyone
// holds it. One word wide; copies are cheap and need no lock.
class InternalString {
 public:
  static constexpr std::size_t kInlineMax = 7;

  InternalString() noexcept : word_(kInlineTag) {}
  explicit InternalString(std::string_view text);
  // Inline texts own nothing: only a shared one calls into the interner,
  // so the common short keys and the empty origin cost a test.
  InternalString(const InternalString& o) noexcept : word_(o.word_) {
    if (!is_inline()) add_ref();
  }
  InternalString(InternalString&& o) noexcept : word_(o.word_) { o.word_ = kInlineTag; }
  InternalString& operator=(const InternalString& o) noexcept;
  InternalString& operator=(InternalString&& o) noexcept {
    if (this != &o) {
      release();
      word_ = o.word_;
      o.word_ = kInlineTag;
    }
    return *this;
  }
  ~InternalString() { release(); }

  static InternalString from_str(std::string_view text) { return InternalString(text); }

  std::string_view as_str() const;
  std::size_t size() const { return as_str().size(); }
  bool empty() const { return size() == 0; }
  bool is_inline() const { return (word_ & 0xF) == 1; }

  friend bool operator==(const InternalString& a, const InternalString& b) {
    if (a.word_ == b.word_) return true;
    return a.as_str() == b.as_str();
  }
  friend bool operator==(const InternalString& a, std::string_view b) { return a.as_str() == b; }
  // Byte-wise order; a proper prefix first.
  friend std::strong_ordering operator<=>(const InternalString& a, const InternalString& b) {
    return a.as_str().compare(b.as_str()) <=> 0;
  }

  // For tests: the strong count of the shared copy (0 for inline texts).
  std::uint32_t shared_count() const;
  const void* shared_identity() const { return is_inline() ? nullptr : reinterpret_cast<const void*>(word_); }

  struct Shared;

 private:
  static constexpr std::uint64_t kInlineTag = 1;
  void release() noexcept {
    if (!is_inline()) release_shared_word();
  }
  void release_shared_word() noexcept;
  void add_ref() const noexcept;

  // Inline: byte 0 holds (length << 4 | 1), bytes 1-7 the text, zero padded.
  // Shared: a pointer to the interner's copy (aligned, so its low bits are 0).
  std::uint64_t word_;
};

// Statistics of the interner, for tests and diagnostics.
struct InternerStats {
  std::size_t entries = 0;
  std::size_t capacity = 0;
  std::size_t cleanup_threshold = 0;
};
InternerStats interner_stats();

// A packed list: each entry an unsigned LEB128 byte length then UTF-8 bytes,
// running to the end of the input. Any fault gives DecodeDataCorruptionError.
std::expected<std::vector<InternalString>, VornError> decode_interned_strings(kestrane::base::ByteView bytes);

std::string to_string(const InternalString& s);
// InternalString("text")
void debug_fmt(DebugFmt& f, const InternalString& s);

struct InternalStringHash {
  std::size_t operator()(const InternalString& s) const { return std::hash<std::string_view>{}(s.as_str()); }
};

}  // namespace vorn

template <>
struct fmt::formatter<vorn::InternalString> : fmt::formatter<std::string_view> {
  auto format(const vorn::InternalString& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.as_str(), ctx);
  }
};

template <>
struct std::hash<vorn::InternalString> : vorn::InternalStringHash {};
