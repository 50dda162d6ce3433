/*
 * Gives the 16-bit mode codes of an export blob and prints a code by its enumerator name.
 */
#pragma once

#include <cstdint>

#include "engine/common/debug.h"

namespace vorn {

// The encoding-mode code of an export blob.
enum class EncodeMode : std::uint16_t {
  OutdatedRle = 1,
  OutdatedSnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,
};

inline void debug_fmt(DebugFmt& f, EncodeMode m) {
  switch (m) {
    case EncodeMode::OutdatedRle: f.write("OutdatedRle"); return;
    case EncodeMode::OutdatedSnapshot: f.write("OutdatedSnapshot"); return;
    case EncodeMode::FastSnapshot: f.write("FastSnapshot"); return;
    case EncodeMode::FastUpdates: f.write("FastUpdates"); return;
    case EncodeMode::Auto: f.write("Auto"); return;
  }
  // Reached by a code that matches no enumerator, such as one cast from a number: 7 prints as
  // EncodeMode(7).
  f.write(fmt::format("EncodeMode({})", static_cast<unsigned>(m)));
}

}  // namespace vorn
