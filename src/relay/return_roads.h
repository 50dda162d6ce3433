#pragma once

// The roads frames came by, and the acknowledgements carried back along
// them. For each frame this device carried for others it keeps the
// neighbours the frame came from, so that the frame's acknowledgement goes
// back along the road the frame took, toward its sender, before it spreads
// to the neighbours fan-out picks. It keeps the acknowledgement too: a
// later hand-off of the same frame, which its sender makes while it has
// heard nothing, is answered with it on the road that hand-off came by, so
// an acknowledgement lost on the way back has as many chances as the frame.
// An entry lives as long as its sender may still hand the frame on (about a
// quarter of an hour at the defaults) and the table is bounded, the entry
// noted longest ago going first.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/message.h"
#include "core/message_id.h"

namespace kestrane::relay {

inline constexpr std::size_t kReturnRoadsCapacity = 4'096;
inline constexpr std::size_t kReturnRoadHops = 4;
inline constexpr std::uint64_t kReturnRoadKeepNs = 30ull * 60 * 1'000'000'000;

// The id a delivery acknowledgement names, as written; none when the frame
// is no acknowledgement.
const std::string* acknowledged_id_text(const core::Message& m);

class ReturnRoads {
 public:
  // The frame `id` came from neighbour `from`; the first few neighbours are kept.
  void note(const core::MessageId& id, const std::string& from, std::uint64_t now_ns);
  // The neighbours the frame came from, first first; empty when none is known.
  std::vector<std::string> toward_sender(const core::MessageId& id, std::uint64_t now_ns) const;
  // The acknowledgement of `id`, as carried here; replaces one kept before.
  void keep_ack(const core::MessageId& id, const core::Message& ack, std::uint64_t now_ns);
  // The acknowledgement kept for `id`, to answer the frame's `handoff`-th
  // hand-off (0: the first) with, numbered after it so that neighbours which
  // carried the acknowledgement before carry it again; once per hand-off,
  // and none when no acknowledgement was carried here.
  std::optional<core::Message> ack_to_hand_back(const core::MessageId& id, std::uint32_t handoff,
                                                std::uint64_t now_ns);
  std::size_t size() const { return roads_.size(); }

 private:
  struct Road {
    std::vector<std::string> hops;
    std::optional<core::Message> ack;
    std::uint32_t answered = 0;  // the number the last hand-back carried
    std::uint64_t noted_at_ns = 0;
    std::list<core::MessageId>::iterator age;
  };
  Road& touch(const core::MessageId& id, std::uint64_t now_ns);
  const Road* live(const core::MessageId& id, std::uint64_t now_ns) const;
  void expire(std::uint64_t now_ns);

  std::unordered_map<core::MessageId, Road> roads_;
  std::list<core::MessageId> oldest_first_;
};

}  // namespace kestrane::relay
