#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "engine/common/debug.h"
#include "engine/common/fault.h"
#include "engine/common/hash.h"

namespace vorn {

// The replica id. kPeerIdMax is reserved: it is never the peer of a real op.
using PeerID = std::uint64_t;
using Counter = std::int32_t;
using Lamport = std::uint32_t;

inline constexpr PeerID kPeerIdMax = UINT64_MAX;

struct CompactId;
struct CompactIdLp;

// An op id. Ordered by peer, then counter.
struct ID {
  PeerID peer = 0;
  Counter counter = 0;

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

  // Peer as u64 big-endian, then counter as i32 big-endian.
  std::array<std::uint8_t, 12> to_bytes() const;
  // The inverse of to_bytes; anything but 12 bytes is a caller's fault.
  static ID from_bytes(kestrane::base::ByteView bytes);
  // Fails, handing the id back, for counter i32::MAX, which the compact form
  // cannot hold.
  std::expected<CompactId, ID> try_to_compact() const;
};

// Orders concurrent writes: by lamport, then peer.
struct IdLp {
  PeerID peer = 0;
  Lamport lamport = 0;

  friend bool operator==(const IdLp&, const IdLp&) = default;
  friend std::strong_ordering operator<=>(const IdLp& a, const IdLp& b) {
    if (auto c = a.lamport <=> b.lamport; c != 0) return c;
    return a.peer <=> b.peer;
  }

  // Faults for lamport u32::MAX.
  CompactIdLp compact() const;
};

struct IdFull {
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;

  friend bool operator==(const IdFull&, const IdFull&) = default;
  ID id() const { return {peer, counter}; }
  IdLp idlp() const { return {peer, lamport}; }
};

// The id of a tree node: the same shape as ID, a distinct type.
struct TreeID {
  PeerID peer = 0;
  Counter counter = 0;

  friend bool operator==(const TreeID&, const TreeID&) = default;
  friend auto operator<=>(const TreeID&, const TreeID&) = default;
};

// A run of counters, end exclusive. start < end runs forward, start > end
// backward (covering start, start-1, ..., end+1), start == end is empty.
struct CounterRange {
  Counter start = 0;
  Counter end = 0;

  friend bool operator==(const CounterRange&, const CounterRange&) = default;

  std::uint32_t content_len() const;
  bool is_forward() const { return start < end; }
  // The part from offset `from` to offset `to`, counted in the range's own
  // direction. Reversed bounds or a slice longer than the range are faults.
  CounterRange slice(std::uint32_t from, std::uint32_t to) const;
};

// A run of op ids of one peer; may run backwards.
struct IdSpan {
  PeerID peer = 0;
  CounterRange counter;

  friend bool operator==(const IdSpan&, const IdSpan&) = default;

  // Which part of `other` this span also covers, as offsets from the low end
  // of `other`; none when they do not overlap (touching is no overlap).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> overlap_offsets(const IdSpan& other) const;
  // Run-length merge of two spans that may run backwards.
  bool can_join(const IdSpan& other) const;
  void join(const IdSpan& other);
};

// An ID in a form whose stored word is never zero: counter XOR 0x7FFFFFFF.
struct CompactId {
  PeerID peer = 0;
  std::uint32_t word = 0;

  friend bool operator==(const CompactId&, const CompactId&) = default;

  ID to_id() const { return {peer, static_cast<Counter>(word ^ 0x7FFFFFFFu)}; }
  // Advances the counter by n (32-bit arithmetic); reaching i32::MAX faults.
  // Inline, as try_to_compact: the tracker's rope cuts and merges spans,
  // and derives their ids, at every insert.
  CompactId inc(std::uint32_t n) const {
    const auto next = static_cast<std::uint32_t>(to_id().counter) + n;
    if (next == static_cast<std::uint32_t>(INT32_MAX)) fault(kUnwrapNone);
    return {peer, next ^ 0x7FFFFFFFu};
  }
};

inline std::expected<CompactId, ID> ID::try_to_compact() const {
  if (counter == INT32_MAX) return std::unexpected(*this);
  return CompactId{peer, static_cast<std::uint32_t>(counter) ^ 0x7FFFFFFFu};
}

// An IdLp with its lamport stored as the bitwise complement.
struct CompactIdLp {
  PeerID peer = 0;
  std::uint32_t word = 0;

  friend bool operator==(const CompactIdLp&, const CompactIdLp&) = default;

  IdLp to_idlp() const { return {peer, ~word}; }
};

// Text forms: "7@12" (counter@peer), "L3@12" (lamport@peer), "0~5".
std::string to_string(const ID& id);
std::string to_string(const IdLp& id);
std::string to_string(const CounterRange& range);

void debug_fmt(DebugFmt& f, const ID& v);
void debug_fmt(DebugFmt& f, const IdLp& v);
void debug_fmt(DebugFmt& f, const IdFull& v);
void debug_fmt(DebugFmt& f, const TreeID& v);
void debug_fmt(DebugFmt& f, const CounterRange& v);
void debug_fmt(DebugFmt& f, const IdSpan& v);
void debug_fmt(DebugFmt& f, const CompactId& v);
void debug_fmt(DebugFmt& f, const CompactIdLp& v);

}  // namespace vorn

VORN_DISPLAY_FORMATTER(vorn::ID);
VORN_DISPLAY_FORMATTER(vorn::IdLp);
VORN_DISPLAY_FORMATTER(vorn::CounterRange);

template <>
struct std::hash<vorn::ID> {
  std::size_t operator()(const vorn::ID& id) const {
    return vorn::hash_mix(id.peer * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(id.counter));
  }
};
template <>
struct std::hash<vorn::IdLp> {
  std::size_t operator()(const vorn::IdLp& id) const {
    return vorn::hash_mix(id.peer * 0x9E3779B97F4A7C15ULL ^ id.lamport);
  }
};
