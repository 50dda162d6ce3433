// What an import reports per peer: adds widen a peer's range, peers are
// read in peer order, and more peers than are held in place lose nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/oplog/oplog.h"

namespace vorn {
namespace {

using Spans = std::vector<std::pair<PeerID, CounterSpan>>;

struct PeerSpansCase {
  const char* name;
  Spans adds;
  Spans read;
};

std::string describe(const Spans& spans) {
  std::string out;
  for (const auto& [peer, span] : spans)
    out += std::to_string(peer) + ":" + std::to_string(span.start) + ".." + std::to_string(span.end) + " ";
  return out;
}

TEST(PeerSpans, AddsWidenPerPeerAndReadInPeerOrder) {
  const std::vector<PeerSpansCase> cases = {
      {"none", {}, {}},
      {"one peer, adjacent ranges join", {{7, {0, 3}}, {7, {3, 5}}}, {{7, {0, 5}}}},
      {"an earlier range keeps the start", {{7, {4, 6}}, {7, {1, 2}}}, {{7, {1, 6}}}},
      {"a range inside changes nothing", {{7, {0, 9}}, {7, {2, 3}}}, {{7, {0, 9}}}},
      {"two peers, the larger first", {{9, {0, 1}}, {3, {5, 6}}}, {{3, {5, 6}}, {9, {0, 1}}}},
      {"a third peer between the two", {{9, {0, 1}}, {3, {0, 2}}, {5, {1, 4}}}, {{3, {0, 2}}, {5, {1, 4}}, {9, {0, 1}}}},
      {"many peers, then each widened",
       {{4, {0, 1}}, {2, {0, 1}}, {8, {0, 1}}, {1, {0, 1}}, {6, {0, 1}}, {1, {1, 3}}, {8, {0, 7}}, {2, {0, 2}}, {4, {2, 5}}},
       {{1, {0, 3}}, {2, {0, 2}}, {4, {0, 5}}, {6, {0, 1}}, {8, {0, 7}}}},
  };
  for (const auto& c : cases) {
    PeerRanges r;
    for (const auto& [peer, span] : c.adds) r.add(peer, span);
    EXPECT_EQ(r.empty(), c.read.empty()) << c.name;
    EXPECT_EQ(r.ranges.size(), c.read.size()) << c.name;
    const std::string expected = describe(c.read);
    EXPECT_EQ(describe(Spans(r.ranges.begin(), r.ranges.end())), expected) << c.name;
    // A report moved out of the import reads the same, and the one moved
    // from is left empty and takes adds again.
    PeerRanges copy = r;
    const PeerRanges moved = std::move(r);
    EXPECT_EQ(describe(Spans(moved.ranges.begin(), moved.ranges.end())), expected) << c.name << ", moved";
    EXPECT_TRUE(r.empty()) << c.name << ", moved from";
    r.add(11, {0, 1});
    EXPECT_EQ(describe(Spans(r.ranges.begin(), r.ranges.end())), "11:0..1 ") << c.name << ", moved from";
    PeerRanges assigned;
    assigned.add(1, {0, 1});
    assigned = std::move(copy);
    EXPECT_EQ(describe(Spans(assigned.ranges.begin(), assigned.ranges.end())), expected) << c.name << ", assigned";
    EXPECT_TRUE(copy.empty()) << c.name << ", assigned from";
  }
}

}  // namespace
}  // namespace vorn
