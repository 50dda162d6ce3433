#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engine/common/debug.h"
#include "engine/utils/append_only_bytes.h"

namespace vorn {

// Text that is either a slice of the string arena (shared, never copied) or
// owned text built rather than taken from the arena. Owned text grows only
// into the capacity it already has: merges and insertions that would need
// more are refused, and the two texts stay separate.
class StringSlice {
 public:
  static constexpr std::size_t kFreshCapacity = 32;

  StringSlice() : StringSlice(fresh()) {}
  // The arena holds only whole UTF-8 text; anything else is a fault.
  static StringSlice from_bytes_slice(BytesSlice slice);
  static StringSlice owned(std::string text);
  // Owned, empty, with room for 32 bytes.
  static StringSlice fresh();

  std::string_view as_str() const;
  std::uint32_t unicode_len() const { return unicode_len_; }
  bool is_owned() const { return std::holds_alternative<std::string>(bytes_); }
  const BytesSlice* bytes_slice() const { return std::get_if<BytesSlice>(&bytes_); }

  // This keeps characters [0, p); the result holds the rest.
  StringSlice split(std::uint32_t p);
  // Only into owned text whose capacity already fits both; false hands
  // `other` back unchanged.
  bool try_insert(std::uint32_t p, StringSlice& other);
  // Arena slices adjacent in one storage, or two owned texts whose bytes fit
  // the left one's capacity.
  bool can_merge(const StringSlice& next) const;
  void merge_right(const StringSlice& next);
  void merge_left(const StringSlice& prev);

  friend bool operator==(const StringSlice& a, const StringSlice& b) { return a.as_str() == b.as_str(); }

 private:
  StringSlice(std::variant<BytesSlice, std::string> bytes, std::uint32_t unicode_len)
      : bytes_(std::move(bytes)), unicode_len_(unicode_len) {}
  std::variant<BytesSlice, std::string> bytes_;
  std::uint32_t unicode_len_;
};

// StringSlice { bytes: "text" }
void debug_fmt(DebugFmt& f, const StringSlice& s);

}  // namespace vorn
