/*
 * Pins the text that events take as JSON, and the form in which that text crosses to the host.
 * Sample events are paired by position with the lines of a golden file, then the same samples pass
 * through the host buffer, whose head bytes are decoded by hand. Two smaller tests cover appending
 * and the writing of floats.
 */
#include "ffi/event_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ffi/byte_buffer.h"
#include "protocol_api/event/transport_events.h"
#include "sample_events.h"

namespace kestrane::ffi {
namespace {

std::vector<std::string> golden_lines() {
  std::ifstream in(KESTRANE_FFI_GOLDENS);
  std::vector<std::string> lines;
  // Blank lines are dropped so that they cannot shift the pairing by index; a file that fails to
  // open yields an empty list.
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

TEST(EventJson, EveryKindMatchesItsGolden) {
  const auto events = testing::sample_events();
  const auto goldens = golden_lines();
  // Must stop the test on a mismatch, since the last loop indexes both lists by the same i.
  ASSERT_EQ(events.size(), goldens.size());
  for (std::size_t i = 0; i < protocol::kEventKindCount; ++i)
    EXPECT_EQ(static_cast<std::size_t>(events[i].kind()), i) << "the first samples are one per kind, in tag order";
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(event_to_json(events[i]), goldens[i]) << "sample " << i;
}

// The text written for the host is the event's text after the head of a
// present `string?` (tag 1, big-endian i32 length), in a buffer the host frees.
TEST(EventJson, TheHostFormHoldsTheTextAfterItsHead) {
  for (const auto& event : testing::sample_events()) {
    const std::string json = event_to_json(event);
    HostText text = event_to_host_text(event);
    EXPECT_EQ(text.view(), json);
    // Ownership of the bytes moves to b here, leaving text empty, so b has to go to buffer_release
    // at the end.
    const KestraneByteBuffer b = text.release_to_host();
    EXPECT_TRUE(text.view().empty());
    ASSERT_EQ(b.len, json.size() + HostText::kHead);
    EXPECT_GE(b.capacity, b.len);
    EXPECT_EQ(b.data[0], 1);
    // Widening to 32 bits first keeps a high byte out of a signed int's sign bit. A length of 300
    // arrives as 0, 0, 1, 44, giving 256 + 44.
    const std::uint32_t n = (std::uint32_t{b.data[1]} << 24) | (std::uint32_t{b.data[2]} << 16) |
                            (std::uint32_t{b.data[3]} << 8) | b.data[4];
    EXPECT_EQ(n, json.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b.data) + HostText::kHead, n), json);
    buffer_release(b);
  }
}

TEST(EventJson, AppendsToWhatIsThere) {
  std::string out = "x";
  serialize_event_json(protocol::event::NeighborLost{"p"}, out);
  EXPECT_EQ(out, "x{\"type\":\"neighbor_lost\",\"peer_id\":\"p\"}");
}

TEST(EventJson, Float32Texts) {
  struct Case {
    float v;
    const char* text;
  };
  // Whole values keep a ".0", and infinity and NaN become null because JSON has no number for
  // them.
  const Case cases[] = {{1.0f, "1.0"},  {0.1f, "0.1"},   {0.75f, "0.75"}, {-2.5f, "-2.5"}, {1e20f, "1e+20"},
                        {0.0f, "0.0"},  {3.4028235e38f, "3.4028235e+38"},
                        {std::numeric_limits<float>::infinity(), "null"}, {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text);
}

}  // namespace
}  // namespace kestrane::ffi
