#pragma once

// A text laid out as the host receives a `string?` that is present: the tag,
// the i32 length, then the text, in memory from malloc. Handed over as it
// stands, so a text written here reaches the host without another copy.

#include <cstddef>
#include <string_view>

#include "base/malloc_text.h"
#include "kestrane/kestrane.h"

namespace kestrane::ffi {

class HostText {
 public:
  // The tag and the length before the text.
  static constexpr std::size_t kHead = 5;

  // `written` holds kHead bytes of room, then the text.
  explicit HostText(base::MallocText written);

  // Empty once released.
  std::string_view view() const { return text_.size() < kHead ? std::string_view() : text_.view().substr(kHead); }
  std::size_t size() const { return view().size(); }

  // The host's buffer; this text is empty afterwards.
  KestraneByteBuffer release_to_host();

 private:
  base::MallocText text_;
};

}  // namespace kestrane::ffi
