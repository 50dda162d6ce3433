/*
 * Checks the FFI buffer codec from both ends: values must lift from big-endian bytes and lower
 * back to them, and malformed bytes must be refused with an exact message. Refusals are turned
 * into strings by small helpers that catch the codec's exception, so a test compares text and a
 * wrongly accepted input shows up as "(lifted)". The last test does the same for a top-level bytes
 * argument, where the message also names the argument.
 */
#include "ffi/buffer_codec.h"

#include "ffi/byte_buffer.h"
#include "ffi/call.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::ffi {
namespace {

using base::Bytes;

template <class T>
std::string lift_failure(const Bytes& data) {
  try {
    (void)read_exactly<T>(data);
  } catch (const LiftError& e) {
    return e.what();
  }
  // Reached only when nothing was thrown; no expected text equals it, so an accepted bad input
  // fails its comparison.
  return "(lifted)";
}

TEST(BufferCodec, RefusalsCarryTheirTexts) {
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // A string needs its whole body at once, so length 3 with one byte left reports 1 < 3. Bytes go
  // element by element: 'a' is taken, then the next read finds 0 < 1. Lengths and counts are
  // signed, so 0x80000000 reads as -2147483648.
  const Case cases[] = {
      {"empty optional", lift_failure<std::optional<std::uint8_t>>({}), "not enough bytes remaining in buffer (0 < 1)"},
      {"optional with junk", lift_failure<std::optional<std::uint8_t>>({1, 7, 9}),
       "junk data left in buffer after lifting (count: 1)"},
      {"bool byte 2", lift_failure<bool>({2}), "unexpected byte for Boolean"},
      {"option tag 2", lift_failure<std::optional<bool>>({2}), "unexpected tag byte for Option"},
      {"short u32", lift_failure<std::uint32_t>({0, 0, 1}), "not enough bytes remaining in buffer (3 < 4)"},
      {"short string", lift_failure<std::string>({0, 0, 0, 3, 'a'}), "not enough bytes remaining in buffer (1 < 3)"},
      {"bytes read byte by byte", lift_failure<Bytes>({0, 0, 0, 3, 'a'}), "not enough bytes remaining in buffer (0 < 1)"},
      {"negative length", lift_failure<std::string>({0xff, 0xff, 0xff, 0xff}), "unexpected negative length or count: -1"},
      {"invalid UTF-8", lift_failure<std::string>({0, 0, 0, 1, 0xff}), "invalid UTF-8 in string"},
      {"negative count", lift_failure<std::vector<std::string>>({0x80, 0, 0, 0}),
       "unexpected negative length or count: -2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Indexes start at 1 and the count itself is valid: of five values, 5 passes while 0 and 6 are
// refused.
TEST(BufferCodec, EnumIndexIsCheckedAgainstItsCount) {
  const Bytes five{0, 0, 0, 5};
  BufferReader ok(five);
  EXPECT_EQ(ok.enum_index("TransportType", 5), 5);
  for (std::uint8_t bad : {0, 6}) {
    const Bytes data{0, 0, 0, bad};
    BufferReader r(data);
    try {
      r.enum_index("TransportType", 5);
      // The cast prints a number; a uint8_t would be streamed as a character.
      ADD_FAILURE() << "index " << int(bad) << " accepted";
    } catch (const LiftError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid TransportType enum value: " + std::to_string(bad));
    }
  }
}

TEST(BufferCodec, ValuesRoundTripBigEndian) {
  using Record = std::map<std::string, std::vector<std::optional<std::int64_t>>>;
  const Record v{{"a", {std::nullopt, -2}}, {"b", {}}};
  const Bytes b = write_value(v);
  EXPECT_EQ(read_exactly<Record>(b), v);
  // -85 is 65536 - 85 = 65451, or 0xffab, high byte first.
  EXPECT_EQ(write_value<std::int16_t>(-85), (Bytes{0xff, 0xab}));
  EXPECT_EQ(write_value<float>(1.0f), (Bytes{0x3f, 0x80, 0, 0}));
  EXPECT_EQ(write_value<std::string>("hi"), (Bytes{0, 0, 0, 2, 'h', 'i'}));
  EXPECT_EQ(write_value<std::optional<bool>>(true), (Bytes{1, 1}));
}

// 0x7fffffff is still positive as a signed count, so the refusal comes from the first 8-byte
// element instead.
TEST(BufferCodec, AHugeCountDoesNotReserveAheadOfTheData) {
  // Two billion elements announced, none there: refused without allocating for them.
  EXPECT_EQ(lift_failure<std::vector<std::uint64_t>>({0x7f, 0xff, 0xff, 0xff}),
            "not enough bytes remaining in buffer (0 < 8)");
}

// A top-level `bytes` argument is read in place: the view points into the
// host's buffer, and its refusals read as every other argument's.
TEST(BufferCodec, ABytesArgumentIsAViewOfTheHostsBuffer) {
  const Bytes wire{0, 0, 0, 3, 7, 8, 9};
  OwnedBuffer buf(buffer_from(base::ByteView(wire)));
  const base::ByteView view = lift_bytes(buf, "data");
  // The payload starts after the four-byte length.
  EXPECT_EQ(view.data(), buf.view().data() + 4);
  EXPECT_EQ(Bytes(view.begin(), view.end()), (Bytes{7, 8, 9}));
  // Lifting the same buffer again gives the same bytes, so the first lift consumed nothing.
  const Bytes copied = lift_bytes(buf, "data");
  EXPECT_EQ(copied, (Bytes{7, 8, 9}));

  auto refusal = [](Bytes data) -> std::string {
    OwnedBuffer b(buffer_from(base::ByteView(data)));
    try {
      (void)lift_bytes(b, "data");
    } catch (const ArgLiftError& e) {
      return e.what();
    }
    return "(lifted)";
  };
  EXPECT_EQ(refusal({0, 0, 0, 3, 'a'}), "Failed to convert arg 'data':\nnot enough bytes remaining in buffer (0 < 1)");
  EXPECT_EQ(refusal({0, 0, 0, 1, 'a', 'b'}), "Failed to convert arg 'data':\njunk data left in buffer after lifting (count: 1)");
  EXPECT_EQ(refusal({}), "Failed to convert arg 'data':\nnot enough bytes remaining in buffer (0 < 4)");
}

}  // namespace
}  // namespace kestrane::ffi
