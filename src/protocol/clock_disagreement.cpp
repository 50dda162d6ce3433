/*
 * Turns each stamp into a lead over the monotonic clock, keeps one entry per peer in heard_, and
 * derives a verdict from those entries on demand. observe is the sole writer: it refreshes or
 * erases one peer's entry, then ends in the same count that verdict and verdict_among run. That
 * count changes nothing, so queries can come in any order.
 */
#include "protocol/clock_disagreement.h"

#include <algorithm>
#include <limits>

namespace kestrane::protocol {
namespace {

// Stays constant while the wall clock merely runs, so a change in it reveals that the clock was
// set.
std::int64_t base_of(ClockDisagreement::Reading r) {
  return r.wall_ms - static_cast<std::int64_t>(r.monotonic_ns / 1'000'000);
}

// Whether two bases are of one setting of the wall clock.
bool same_setting(std::int64_t a, std::int64_t b) {
  return (a > b ? a - b : b - a) <= ClockDisagreement::kStepToleranceMs;
}

}  // namespace

std::int64_t saturating_sub_ms(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Overflow needs operands of opposite sign, so a negative b means the true result was too large.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::optional<ClockDisagreement::Direction> ClockDisagreement::observe(const std::string& peer, bool vouched,
                                                                       std::int64_t signed_at, std::int64_t window_ms,
                                                                       Reading now) {
  if (!vouched) {
    heard_.erase(peer);
    return verdict(now);
  }
  const std::int64_t lead = saturating_sub_ms(signed_at, static_cast<std::int64_t>(now.monotonic_ns / 1'000'000));
  const std::int64_t base = base_of(now);
  auto it = heard_.find(peer);
  if (it == heard_.end()) {
    if (heard_.size() >= kMaxPeers)
      heard_.erase(std::min_element(heard_.begin(), heard_.end(), [](const auto& a, const auto& b) {
        return a.second.heard_ns < b.second.heard_ns;
      }));
    it = heard_.emplace(peer, Heard{lead, std::nullopt, now.monotonic_ns, lead, std::nullopt, now.monotonic_ns,
                                    now.monotonic_ns, base})
             .first;
  }
  Heard& h = it->second;
  const std::uint64_t since_window = now.monotonic_ns - h.window_ns;
  if (since_window >= kEvidenceLifetimeNs) {
    // After two lifetimes without a rollover even the previous maximum is stale, so it is dropped.
    h.earlier_lead_ms = since_window < 2 * kEvidenceLifetimeNs ? std::optional(h.lead_ms) : std::nullopt;
    h.lead_ms = lead;
    h.window_ns = now.monotonic_ns;
  } else {
    h.lead_ms = std::max(h.lead_ms, lead);
  }
  std::int64_t reading = std::max(h.lead_ms, h.earlier_lead_ms.value_or(h.lead_ms));
  // A falling reading may not by itself push the peer out of the window. With base 100 h, window
  // 48 h, old reading 100 h and new lead 40 h, it stops at 52 h, leaving apart at exactly 48 h,
  // which is not Ahead.
  if (reading < h.reading_ms)
    reading = std::max(reading, std::min(h.reading_ms, saturating_sub_ms(base, window_ms)));
  h.reading_ms = reading;
  // This device's wall clock against the peer's, as far as its stamps show.
  const std::int64_t apart = saturating_sub_ms(base, reading);
  std::optional<Direction> off;
  if (apart > window_ms) off = Direction::Ahead;
  if (apart < -window_ms) off = Direction::Behind;
  // Settling must be continuous: a changed direction, a stepped wall clock or a lifetime of
  // silence restarts it.
  if (h.off != off || !same_setting(base, h.base_ms) || now.monotonic_ns - h.heard_ns >= kEvidenceLifetimeNs)
    h.since_ns = now.monotonic_ns;
  h.off = off;
  h.heard_ns = now.monotonic_ns;
  h.base_ms = base;
  return verdict(now);
}

template <class Counted>
std::optional<ClockDisagreement::Direction> ClockDisagreement::verdict_of(Reading now, Counted counted) const {
  const std::int64_t base = base_of(now);
  std::size_t heard = 0, ahead = 0, behind = 0;
  for (const auto& [peer, h] : heard_) {
    if (!counted(peer) || !same_setting(base, h.base_ms)) continue;
    // The first test keeps the unsigned subtraction from wrapping.
    if (now.monotonic_ns < h.heard_ns || now.monotonic_ns - h.heard_ns >= kEvidenceLifetimeNs) continue;
    ++heard;
    // Peers within the window or still settling stay in heard, so they weigh against a majority.
    if (!h.off || now.monotonic_ns - h.since_ns < kSettleNs) continue;
    ++(*h.off == Direction::Ahead ? ahead : behind);
  }
  // Two settled of three heard pass (4 > 3); two of four do not.
  for (const auto& [way, settled] : {std::pair{Direction::Ahead, ahead}, std::pair{Direction::Behind, behind}})
    if (settled >= kPeersNeeded && 2 * settled > heard) return way;
  return std::nullopt;
}

std::optional<ClockDisagreement::Direction> ClockDisagreement::verdict(Reading now) const {
  return verdict_of(now, [](const std::string&) { return true; });
}

std::optional<ClockDisagreement::Direction> ClockDisagreement::verdict_among(std::span<const std::string> peers,
                                                                            Reading now) const {
  return verdict_of(now, [&](const std::string& peer) {
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
  });
}

}  // namespace kestrane::protocol
