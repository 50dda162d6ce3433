#pragma once

// One change of the groups made durable as a whole. The stores have no
// transactions, and a change of a group is many records (its state at the
// new epoch, its metadata, the key package it used) and frames the other
// members must get to follow it (its commit, a Welcome, a rename). So the
// whole of it is first written as one record under kGroupChangeLabel: every
// record it writes, and every frame it sends. Then the records are written,
// the frames handed to the send road, and that record removed. A process
// that ends anywhere after the one record finds it when it opens, writes the
// records again and sends the frames again (a member takes a repeated frame
// as the duplicate it is); one that ends before it has changed nothing.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "mls/held_writes.h"

namespace kestrane::mls {

inline constexpr std::string_view kGroupChangeLabel = "group_change";

// A control frame (marker and record) for one member.
struct OutboundFrame {
  std::string recipient;
  std::string content;
  bool operator==(const OutboundFrame&) const = default;
};

struct GroupChange {
  std::vector<HeldWrite> writes;
  std::vector<OutboundFrame> frames;

  base::Bytes encode() const;
  static std::expected<GroupChange, std::string> decode(base::ByteView bytes);
};

// The key of the change numbered `n`: they list in the order made.
std::string group_change_key(std::uint64_t n);
std::optional<std::uint64_t> group_change_number(std::string_view key);

}  // namespace kestrane::mls
