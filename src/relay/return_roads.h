#pragma once

// The roads frames came by, and the acknowledgements carried back along
// them. For each frame this device carried for others it keeps the
// neighbours the frame came from, so that the frame's acknowledgement goes
// back along the road the frame took, toward its sender, before it spreads
// to the neighbours fan-out picks. It keeps the acknowledgement too: a
// later hand-off of the same frame, which its sender makes while it has
// heard nothing, is answered with it on the road that hand-off came by, so
// an acknowledgement lost on the way back has as many chances as the frame.
//
// What a stranger's frames can make it hold is bounded: a road is opened
// only for a frame its neighbour's budget paid for (a copy that was not
// paid for joins a road already open, or nothing); of an acknowledgement
// only its bare form is kept (no content, the fields an acknowledgement
// has, each of bounded length), only the recipient of the frame the road
// carried has its acknowledgement kept there (anyone can sign one in its own
// name), and one its sender signed is not replaced by one it did not. An
// entry lives as long as its sender may still hand the frame on (about a
// quarter of an hour at the defaults); the table
// holds at most 4,096 entries and 4 MiB, counted as the texts it keeps and
// a fixed cost per entry, the entry noted longest ago going first.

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
inline constexpr std::size_t kReturnRoadsMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kReturnRoadHops = 4;
inline constexpr std::uint64_t kReturnRoadKeepNs = 30ull * 60 * 1'000'000'000;
// The longest value of an acknowledgement's field the road keeps (a
// signature's base64 is 88 characters).
inline constexpr std::size_t kReturnRoadAckFieldBytes = 128;

// The id a delivery acknowledgement names, as written; none when the frame
// is no acknowledgement.
const std::string* acknowledged_id_text(const core::Message& m);

// The acknowledgement as the road keeps it: its header and the fields of
// an acknowledgement (what it acknowledges, its signature), nothing else;
// none when the frame carries more than an acknowledgement does (content,
// media, a reply or forward record) or a field longer than the road keeps.
std::optional<core::Message> bare_acknowledgement(const core::Message& m);

class ReturnRoads {
 public:
  // The frame `id`, addressed to `recipient`, came from neighbour `from`,
  // and that neighbour paid for it: its road is opened when there is none.
  // The first few neighbours are kept, and the recipient the road first
  // carried a frame for.
  void note(const core::MessageId& id, const std::string& recipient, const std::string& from,
            std::uint64_t now_ns);
  // Another copy of the frame, not paid for: `from` joins its road when one
  // is open; none is opened.
  void join(const core::MessageId& id, const std::string& recipient, const std::string& from,
            std::uint64_t now_ns);
  // The neighbours the frame came from, first first; empty when none is known.
  std::vector<std::string> toward_sender(const core::MessageId& id, std::uint64_t now_ns) const;
  // The acknowledgement of `id`, as carried here (its bare form), and
  // whether its sender's signature on it verified. Where the road carried
  // the frame, only its recipient's is kept; it replaces one kept before
  // unless that one was signed and this one is not. One kept before the
  // frame came by goes when it is not its recipient's.
  void keep_ack(const core::MessageId& id, core::Message bare_ack, bool signed_by_sender, std::uint64_t now_ns);
  // The acknowledgement kept for `id`, to answer the frame's `handoff`-th
  // hand-off (0: the first) with, numbered after it so that neighbours which
  // carried the acknowledgement before carry it again; once per hand-off,
  // and none when no acknowledgement was carried here.
  std::optional<core::Message> ack_to_hand_back(const core::MessageId& id, std::uint32_t handoff,
                                                std::uint64_t now_ns);
  std::size_t size() const { return roads_.size(); }
  // What the table holds, as it counts it against kReturnRoadsMaxBytes.
  std::size_t bytes_held() const { return bytes_; }

 private:
  struct Road {
    std::vector<std::string> hops;
    // Whom the frame was addressed to; empty while only its acknowledgement came by.
    std::string recipient;
    std::optional<core::Message> ack;
    bool ack_signed = false;
    std::uint32_t answered = 0;  // the number the last hand-back carried
    std::uint64_t noted_at_ns = 0;
    std::size_t bytes = 0;  // its share of bytes_
    std::list<core::MessageId>::iterator age;
  };
  Road& touch(const core::MessageId& id, std::uint64_t now_ns);
  void add_hop(Road& road, const std::string& from);
  void recount(Road& road);
  const Road* live(const core::MessageId& id, std::uint64_t now_ns) const;
  void expire(std::uint64_t now_ns);

  std::unordered_map<core::MessageId, Road> roads_;
  std::list<core::MessageId> oldest_first_;
  std::size_t bytes_ = 0;
};

}  // namespace kestrane::relay
