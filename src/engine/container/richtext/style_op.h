#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"

namespace vorn {

// The one-byte style flags of a style start: bit 1 expand_before, bit 2
// expand_after.
struct TextStyleInfo {
  std::uint8_t data = 0;
  bool expand_before() const { return data & 0x02; }
  bool expand_after() const { return data & 0x04; }
  friend bool operator==(const TextStyleInfo&, const TextStyleInfo&) = default;
};

// One style range of a text: what the rich-text delta carries of it. The
// Start anchor's op id is (peer, cnt) at `lamport`, the End anchor's
// (peer, cnt + 1) at `lamport` + 1.
struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;
  InternalString key;
  VornValue value;
  TextStyleInfo info;
};

enum class AnchorType : std::uint8_t { Start, End };

void debug_fmt(DebugFmt& f, const TextStyleInfo& i);
void debug_fmt(DebugFmt& f, const StyleOp& op);
inline void debug_fmt(DebugFmt& f, AnchorType a) { f.write(a == AnchorType::Start ? "Start" : "End"); }

}  // namespace vorn
