/*
 * Converts op ids to bytes and text and does arithmetic on counter runs that may go either way.
 * Lengths and overlaps are worked out in 64 bits, where extreme counters cannot overflow, while
 * shifted bounds wrap back to 32 bits. Merging takes two calls: can_join decides whether two spans
 * are adjacent, and join then extends the first without checking again.
 */
#include "engine/common/id.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/common/fault.h"

namespace vorn {

namespace {
// Counter arithmetic wraps in 32 bits, as the stored forms do.
Counter wrap_add(Counter a, std::int64_t b) {
  // The sum is cut to its low 32 bits without signed overflow: INT32_MAX plus 1 gives INT32_MIN.
  return static_cast<Counter>(static_cast<std::uint32_t>(static_cast<std::int64_t>(a) + b));
}
}  // namespace

std::array<std::uint8_t, 12> ID::to_bytes() const {
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(peer >> (56 - 8 * i));
  // The unsigned cast keeps the two's-complement bits, so counter -1 is written as four 0xff
  // bytes.
  auto c = static_cast<std::uint32_t>(counter);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
  return out;
}

ID ID::from_bytes(kestrane::base::ByteView bytes) {
  // Checked first because the loops below read bytes 0 to 11 unconditionally.
  if (bytes.size() != 12) fault(fmt::format("Invalid ID bytes. Expected 12 bytes but got {} bytes", bytes.size()));
  PeerID peer = 0;
  for (int i = 0; i < 8; ++i) peer = peer << 8 | bytes[i];
  std::uint32_t c = 0;
  for (int i = 8; i < 12; ++i) c = c << 8 | bytes[i];
  return {peer, static_cast<Counter>(c)};
}

CompactIdLp IdLp::compact() const {
  // The complement of UINT32_MAX is 0, so refusing it keeps the stored word nonzero; lamport 3
  // becomes 0xFFFFFFFC.
  if (lamport == UINT32_MAX) fault(kUnwrapNone);
  return {peer, ~lamport};
}

std::uint32_t CounterRange::content_len() const {
  std::int64_t d = static_cast<std::int64_t>(end) - start;
  return static_cast<std::uint32_t>(d < 0 ? -d : d);
}

CounterRange CounterRange::slice(std::uint32_t from, std::uint32_t to) const {
  if (to < from) fault("assertion failed: from <= to");
  if (to - from > content_len()) fault("assertion failed: len <= self.content_len()");
  if (start < end) return {wrap_add(start, from), wrap_add(start, to)};
  // A backward range counts down: slicing 5~0 from 1 to 3 gives 4~2, which covers 4 and 3.
  return {wrap_add(start, -static_cast<std::int64_t>(from)), wrap_add(start, -static_cast<std::int64_t>(to))};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> IdSpan::overlap_offsets(const IdSpan& other) const {
  if (peer != other.peer) return std::nullopt;
  std::int64_t low_a = std::min(counter.start, counter.end), high_a = std::max(counter.start, counter.end);
  std::int64_t low_b = std::min(other.counter.start, other.counter.end);
  std::int64_t high_b = std::max(other.counter.start, other.counter.end);
  if (low_a >= high_b || high_a <= low_b) return std::nullopt;
  // With this span 5~10 and other 3~8, the shared part 5~8 becomes offsets 2 and 5.
  return std::pair{static_cast<std::uint32_t>(std::max(low_a, low_b) - low_b),
                   static_cast<std::uint32_t>(std::min(high_a, high_b) - low_b)};
}

bool IdSpan::can_join(const IdSpan& other) const {
  if (peer != other.peer) return false;
  std::int64_t s = counter.start, e = counter.end, os = other.counter.start, oe = other.counter.end;
  bool single = counter.content_len() == 1;
  bool other_single = other.counter.content_len() == 1;
  // The direction of a one-op span does not matter, so 4~5 can join a single op at 5 or at 3.
  if (single && other_single) return os == s + 1 || os == s - 1;
  if (single) return (os < oe) ? s == os - 1 : s == os + 1;
  if (other_single) return os == e;
  if (os != e) return false;
  return (s < e && os < oe) || (s > e && os >= oe);
}

void IdSpan::join(const IdSpan& other) {
  bool single = counter.content_len() == 1;
  bool other_single = other.counter.content_len() == 1;
  if (!single && other_single) {
    // This span's direction decides, not the single op's: 5~2 joined with 2~3 becomes 5~1.
    counter.end = wrap_add(counter.end, counter.start < counter.end ? 1 : -1);
  } else if (!other_single) {
    counter.end = other.counter.end;
  } else if (other.counter.start == wrap_add(counter.start, 1)) {
    counter.end = wrap_add(counter.start, 2);
  } else if (other.counter.start == wrap_add(counter.start, -1)) {
    // The result runs backward, with its exclusive end two below start: 4~5 joined with 3~4
    // becomes 4~2.
    counter.end = wrap_add(counter.start, -2);
  }
}

std::string to_string(const ID& id) { return fmt::format("{}@{}", id.counter, id.peer); }
std::string to_string(const IdLp& id) { return fmt::format("L{}@{}", id.lamport, id.peer); }
std::string to_string(const CounterRange& range) { return fmt::format("{}~{}", range.start, range.end); }

void debug_fmt(DebugFmt& f, const ID& v) { f.write(to_string(v)); }
void debug_fmt(DebugFmt& f, const IdLp& v) { f.write(to_string(v)); }
void debug_fmt(DebugFmt& f, const CounterRange& v) { f.write(to_string(v)); }

void debug_fmt(DebugFmt& f, const IdFull& v) {
  f.record("IdFull").field("peer", v.peer).field("lamport", v.lamport).field("counter", v.counter).finish();
}
void debug_fmt(DebugFmt& f, const TreeID& v) {
  f.record("TreeID").field("peer", v.peer).field("counter", v.counter).finish();
}
void debug_fmt(DebugFmt& f, const IdSpan& v) {
  f.record("IdSpan").field("peer", v.peer).field("counter", v.counter).finish();
}
// Prints the decoded counter rather than the stored word.
void debug_fmt(DebugFmt& f, const CompactId& v) {
  f.record("CompactId").field("peer", v.peer).field("counter", v.to_id().counter).finish();
}
void debug_fmt(DebugFmt& f, const CompactIdLp& v) {
  f.record("CompactIdLp").field("peer", v.peer).field("lamport", v.to_idlp().lamport).finish();
}

}  // namespace vorn
