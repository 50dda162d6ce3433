#include "engine/common/checksum.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <vector>

namespace vorn {
namespace {

// The engine's own xxHash32 against the library's, over every length past
// two stripes and each start within a word: the stripes, the word tail and
// the byte tail each meet every count they can have.
TEST(Checksum, MatchesTheLibraryAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> bytes(200);
  std::uint32_t x = 0x12345678u;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 23);
  }
  for (std::size_t start = 0; start < 4; ++start) {
    for (std::size_t len = 0; start + len <= bytes.size(); ++len) {
      const kestrane::base::ByteView view(bytes.data() + start, len);
      ASSERT_EQ(vorn_xxh32(view), XXH32(view.data(), view.size(), kVornSeed)) << "start " << start << " len " << len;
    }
  }
}

}  // namespace
}  // namespace vorn
