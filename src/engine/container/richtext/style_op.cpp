/*
 * Renders style ops for debugging; the op's record hands its info field on to the flags' own
 * record.
 */
#include "engine/container/richtext/style_op.h"

#include <fmt/format.h>

namespace vorn {

void debug_fmt(DebugFmt& f, const TextStyleInfo& i) {
  // A data byte of 6 prints as 0b00000110 with both expand flags true.
  f.record("TextStyleInfo")
      .field("data", fmt::format("0b{:08b}", i.data))
      .field("expand_before", i.expand_before())
      .field("expand_after", i.expand_after())
      .finish();
}

void debug_fmt(DebugFmt& f, const StyleOp& op) {
  f.record("StyleOp")
      .field("lamport", op.lamport)
      .field("peer", op.peer)
      .field("cnt", op.cnt)
      .field("key", op.key)
      .field("value", op.value)
      .field("info", op.info)
      .finish();
}

}  // namespace vorn
