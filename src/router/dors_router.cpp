/*
 * Chooses the transport for a message and reports when BLE is doing badly enough to escalate.
 * select_transport records the offered metrics, scores them, finds the best candidate and then
 * decides whether to leave the current transport: at once if it is gone or scores below zero, on
 * easier terms after failures, and otherwise only past a margin, a cooldown and a check of recent
 * averages. Those calls also fill the histories and BLE timers that escalation_check reads, while
 * failure counts come from record_success and record_failure. The ranking methods change no state.
 * No method takes a lock, so calls on one router must not overlap.
 */
#include "router/dors_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/log.h"
#include "reliability/record_order.h"

namespace kestrane::router {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
// Totals this close to the best count as a tie, won by the lower kind rank.
constexpr float kSelectionTieBand = 0.01f;
// A forced switch still needs a candidate worth leaving for.
constexpr float kForcedSwitchFloor = 10.0f;
constexpr float kWeakSignalDbm = -90.0f;
// Score histories keep at least this many samples even if the metric window is smaller, so the
// stability check has something to average.
constexpr std::size_t kMinScoreHistory = 10;

// Seconds as milliseconds, held at the range of the clock.
std::int64_t secs_to_ms(std::uint64_t secs) {
  // The limit is tested before multiplying, so a huge setting saturates instead of overflowing.
  return secs > static_cast<std::uint64_t>(kMaxI64 / 1000) ? kMaxI64 : static_cast<std::int64_t>(secs) * 1000;
}

// Saturates where a plain subtraction would overflow. The result is negative when the wall clock
// has been set back past `since`.
std::int64_t elapsed_ms(std::int64_t now, std::int64_t since) {
  if (since < 0 && now > kMaxI64 + since) return kMaxI64;
  if (since > 0 && now < kMinI64 + since) return kMinI64;
  return now - since;
}

// Whole seconds, truncated toward zero.
std::int64_t elapsed_secs(std::int64_t now, std::int64_t since) { return elapsed_ms(now, since) / 1000; }

// Negative elapsed time does not count as reached, even for zero seconds. The sign test also keeps
// the cast to unsigned from turning it into a huge value.
bool secs_reached(std::int64_t elapsed, std::uint64_t secs) {
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= secs;
}

int rank(TransportType k) { return reliability::transport_rank(k); }

std::string kind_name(TransportType k) { return std::string(protocol::transport_display_name(k)); }
std::string kind_name(std::optional<TransportType> k) { return k ? kind_name(*k) : std::string("none"); }
std::string number(float v) { return fmt::format("{}", v); }

template <class Q>
void trim(Q& q, std::uint64_t bound) {
  while (q.size() > bound) q.pop_front();
}

template <class Q>
std::optional<float> mean_of(const Q& q) {
  if (q.empty()) return std::nullopt;
  double sum = 0;
  for (auto v : q) sum += static_cast<double>(v);
  return static_cast<float>(sum) / static_cast<float>(q.size());
}

// Ratio samples numerous enough, and their mean under the floor.
bool delivery_below_floor(const DorsConfig& c, const MetricHistory* h) {
  if (!h) return false;
  // At least one sample is required even if the setting is 0, so the mean dereferenced below
  // exists.
  const std::uint64_t needed = std::max<std::uint64_t>(c.min_delivery_samples, 1);
  if (h->delivery_ratio.size() < needed) return false;
  return *mean_of(h->delivery_ratio) < std::clamp(c.min_delivery_ratio, 0.0f, 1.0f);
}

// A stable insertion sort: the lists hold at most one entry per kind, and
// NaN totals must not break the ordering.
template <class T, class Before>
void small_stable_sort(std::vector<T>& v, Before before) {
  for (std::size_t i = 1; i < v.size(); ++i)
    for (std::size_t j = i; j > 0 && before(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
}

// A NaN total fails both comparisons, which leaves the kind rank to decide.
bool ranks_before(const TransportScore& a, const TransportScore& b) {
  if (a.total > b.total) return true;
  if (b.total > a.total) return false;
  return rank(a.kind) < rank(b.kind);
}

std::string scores_text(const std::vector<TransportScore>& list) {
  std::string out;
  for (const TransportScore& s : list) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}={:.1f}", kind_name(s.kind), s.total);
  }
  return out;
}

}  // namespace

DorsRouter::DorsRouter(std::shared_ptr<base::Env> env, DorsConfig config) : env_(std::move(env)), config_(config) {}

TransportScore DorsRouter::score(TransportType kind, const TransportMetrics& metrics,
                                 const core::Message& message) const {
  return score_transport(config_, kind, metrics, message, history(kind));
}

const MetricHistory* DorsRouter::history(TransportType kind) const {
  auto it = histories_.find(kind);
  return it == histories_.end() ? nullptr : &it->second;
}

std::uint32_t DorsRouter::failure_count(TransportType kind) const {
  auto it = failures_.find(kind);
  return it == failures_.end() ? 0 : it->second;
}

void DorsRouter::record_observation(TransportType kind, const TransportMetrics& m) {
  latest_[kind] = m;
  MetricHistory& h = histories_[kind];
  // A window of 0 still keeps the newest sample.
  const std::uint64_t bound = std::max<std::uint64_t>(config_.history_window, 1);
  h.queue_depth.push_back(m.queue_depth);
  trim(h.queue_depth, bound);
  h.utilization.push_back(std::clamp(m.utilization, 0.0f, 1.0f));
  trim(h.utilization, bound);
  // A missing reading adds nothing, so older signal samples stay in the window.
  if (m.rssi_dbm) {
    h.rssi.push_back(*m.rssi_dbm);
    trim(h.rssi, bound);
  }
  // A transport without traffic adds no sample, as a ratio of 0 would look like total failure.
  // With 3 sent and 1 failed the sample is 0.75.
  if (std::uint64_t{m.messages_sent} + m.messages_failed != 0) {
    const float total = static_cast<float>(std::uint64_t{m.messages_sent} + m.messages_failed);
    h.delivery_ratio.push_back(std::min(1.0f, static_cast<float>(m.messages_sent) / total));
    trim(h.delivery_ratio, bound);
  }
}

// The poor-signal and congestion timers keep the moment the condition began, so later checks can
// measure how long it has lasted. Call this after record_observation, whose newest queue depth is
// part of the mean used here.
void DorsRouter::update_ble_timers(const TransportMetrics& ble, const core::Message& message, std::int64_t now) {
  // Without a reading the timer stays as it is. A signal exactly at the threshold counts as poor.
  if (ble.rssi_dbm) {
    if (*ble.rssi_dbm > config_.poor_signal_rssi_dbm)
      poor_signal_since_.reset();
    else if (!poor_signal_since_)
      poor_signal_since_ = now;
  }

  const std::uint64_t q = ble.queue_depth;
  const std::uint64_t backlog = config_.congestion_backlog;
  const float m = mean_of(histories_[TransportType::Ble].queue_depth).value_or(static_cast<float>(q));
  if (backlog == 0) {
    if (q == 0)
      congested_since_.reset();
    else if (!congested_since_)
      congested_since_ = now;
  } else if (q >= backlog || m >= static_cast<float>(backlog)) {
    if (!congested_since_) congested_since_ = now;
  } else {
    // Clearing needs a lower level than starting, so a queue hovering near the limit does not
    // restart the timer. With backlog 10 and ratio 0.5, congestion starts once the depth or its
    // mean reaches 10 and ends only when both are at most 5; at 7 nothing changes.
    const float ratio = std::clamp(config_.congestion_clear_ratio, 0.0f, 1.0f);
    const float low = std::max(1.0f, std::ceil(ratio * static_cast<float>(backlog)));
    if (static_cast<float>(q) <= low && low >= m) congested_since_.reset();
  }

  // Holds the latest sighting rather than the first. With a threshold of 2, a TTL of 2 sets the
  // time, 3 leaves it and 4 clears it.
  const int ttl = message.ttl;
  const int threshold = config_.low_ttl_threshold;
  if (ttl <= threshold)
    low_ttl_seen_ = now;
  else if (ttl >= threshold + 2)
    low_ttl_seen_.reset();
}

std::optional<TransportType> DorsRouter::select_transport(const core::Message& message,
                                                          const AvailableTransports& available) {
  if (available.empty()) return std::nullopt;
  const std::int64_t now = env_->wall_clock_ms();
  const std::uint64_t score_bound = std::max<std::uint64_t>(config_.history_window, kMinScoreHistory);

  std::vector<TransportScore> list;
  list.reserve(available.size());
  for (const auto& [kind, metrics] : available) {
    // Recording comes before scoring because score() reads the history, which should include this
    // observation.
    record_observation(kind, metrics);
    if (kind == TransportType::Ble) update_ble_timers(metrics, message, now);
    TransportScore s = score(kind, metrics, message);
    auto& samples = score_histories_[kind];
    samples.push_back(ScoreSample{now, s.total});
    trim(samples, score_bound);
    list.push_back(s);
  }
  small_stable_sort(list, [](const TransportScore& a, const TransportScore& b) { return a.total > b.total; });

  // Only finite totals compete. Of 50.0, 49.995 and 49.5 the first two tie and the lower rank
  // wins. If no total is finite, `top` stays empty and rank alone decides, so `best` is set for
  // any non-empty list.
  const TransportScore* best = nullptr;
  std::optional<float> top;
  for (const TransportScore& s : list)
    if (std::isfinite(s.total) && (!top || s.total > *top)) top = s.total;
  for (const TransportScore& s : list) {
    if (top && !(std::isfinite(s.total) && *top - s.total <= kSelectionTieBand)) continue;
    if (!best || rank(s.kind) < rank(best->kind)) best = &s;
  }

  KLOG_DEBUG(kDorsLogTarget, "DORS scored transports", {"scores", scores_text(list)}, {"best", kind_name(best->kind)},
             {"previous", kind_name(current_)}, {"prefer_online", config_.prefer_online ? "true" : "false"});

  if (!current_) return switch_to(best->kind, best->total, now);
  const TransportType current = *current_;
  auto current_score = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.kind == current; });
  // Staying is impossible here, so margin and cooldown are not consulted.
  if (current_score == list.end()) {
    KLOG_DEBUG(kDorsLogTarget, "DORS: current transport unavailable, switching immediately",
               {"lost", kind_name(current)}, {"fallback", kind_name(best->kind)});
    return switch_to(best->kind, best->total, now);
  }
  if (current == best->kind) return current;

  const float c = current_score->total;
  const float b = best->total;
  // Only a change of sign takes this shortcut; going from -5 to -1 still has to pass the checks
  // below.
  if (c < 0 && b >= 0) {
    KLOG_DEBUG(kDorsLogTarget,
               "DORS: leaving demoted Internet fallback for an available mesh transport (bypassing cooldown)",
               {"current", kind_name(current)}, {"current_score", number(c)}, {"candidate", kind_name(best->kind)},
               {"candidate_score", number(b)});
    return switch_to(best->kind, b, now);
  }
  // A forced switch skips margin, cooldown and stability and asks only for a score above the
  // floor. The negated comparison makes a NaN score block the switch.
  const bool blocked = forced_switch_due(current, now) ? !(b > kForcedSwitchFloor)
                                                       : switch_blocked(current, best->kind, c, b, now);
  if (blocked) {
    KLOG_DEBUG(kDorsLogTarget, "DORS: switch blocked by hysteresis/cooldown/stability",
               {"current", kind_name(current)}, {"current_score", number(c)}, {"candidate", kind_name(best->kind)},
               {"candidate_score", number(b)});
    return current;
  }
  return switch_to(best->kind, b, now);
}

bool DorsRouter::forced_switch_due(TransportType current, std::int64_t now) const {
  if (failure_count(current) >= config_.max_consecutive_failures) return true;
  if (delivery_below_floor(config_, history(current))) return true;
  if (current == TransportType::Ble) {
    auto ble = latest_.find(TransportType::Ble);
    if (ble != latest_.end() && ble->second.rssi_dbm && static_cast<float>(*ble->second.rssi_dbm) < kWeakSignalDbm) {
      // Time runs from when the signal fell to poor_signal_rssi_dbm, while only the latest reading
      // has to be under kWeakSignalDbm. Twice the configured time is needed: 15 seconds in the
      // settings means 30 here. The doubling saturates instead of wrapping.
      const std::int64_t weak_for = poor_signal_since_ ? elapsed_secs(now, *poor_signal_since_) : 0;
      const std::uint64_t needed =
          config_.poor_signal_secs > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                                    : 2 * config_.poor_signal_secs;
      if (secs_reached(weak_for, needed)) return true;
    }
  }
  return false;
}

bool DorsRouter::switch_blocked(TransportType current, TransportType best, float c, float b, std::int64_t now) const {
  // With a margin of 15 and a current score of 50, a candidate at 60 is blocked and one at 65
  // passes.
  if (c >= b || config_.hysteresis_margin > b - c) return true;
  if (last_switch_at_ && !secs_reached(elapsed_secs(now, *last_switch_at_), config_.cooldown_secs)) return true;
  // A zero window holds none of the samples, this call's own included.
  if (config_.stability_window_secs == 0) return false;
  const std::int64_t window = secs_to_ms(config_.stability_window_secs);
  // Held at the lowest clock value so the subtraction cannot overflow.
  const std::int64_t cutoff = now < kMinI64 + window ? kMinI64 : now - window;
  const std::vector<float> recent_best = recent_scores(best, cutoff);
  const std::vector<float> recent_current = recent_scores(current, cutoff);
  if (recent_best.empty() || recent_current.empty()) return false;
  // The average lead must reach half the margin, so one good sample is not enough. With a margin
  // of 10, averages of 62 and 58 block the switch even if the latest scores are 12 apart.
  return *mean_of(recent_best) - *mean_of(recent_current) < 0.5f * config_.hysteresis_margin;
}

TransportType DorsRouter::switch_to(TransportType best, float score, std::int64_t now) {
  KLOG_DEBUG(kDorsLogTarget, "DORS: transport switched", {"from", kind_name(current_)}, {"to", kind_name(best)},
             {"score", number(score)});
  // Starts the cooldown that switch_blocked measures.
  last_switch_at_ = now;
  current_ = best;
  return best;
}

// Scores against the histories as they stand, without recording the given metrics, and orders by
// exact totals without the tie band. Its first entry can therefore differ from what
// select_transport returns.
std::vector<TransportScore> DorsRouter::rank_transport_scores(const core::Message& message,
                                                              const AvailableTransports& available) const {
  std::vector<TransportScore> list;
  list.reserve(available.size());
  for (const auto& [kind, metrics] : available) list.push_back(score(kind, metrics, message));
  small_stable_sort(list, ranks_before);
  return list;
}

std::vector<std::pair<TransportType, float>> DorsRouter::rank_transports(const core::Message& message,
                                                                         const AvailableTransports& available) const {
  std::vector<std::pair<TransportType, float>> out;
  for (const TransportScore& s : rank_transport_scores(message, available)) out.emplace_back(s.kind, s.total);
  return out;
}

std::vector<float> DorsRouter::recent_scores(TransportType kind, std::int64_t cutoff_ms) const {
  std::vector<float> out;
  auto it = score_histories_.find(kind);
  if (it == score_histories_.end()) return out;
  // Every sample is tested, since wall clock times need not rise in the order they were stored.
  for (const ScoreSample& s : it->second)
    if (s.at_ms >= cutoff_ms) out.push_back(s.score);
  return out;
}

// Any success clears the count, so only consecutive failures add up to the limit.
void DorsRouter::record_success(TransportType kind) { failures_[kind] = 0; }

void DorsRouter::record_failure(TransportType kind) {
  std::uint32_t& n = failures_[kind];
  // Stops at the maximum, as wrapping to 0 would read as a healthy transport.
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

// Takes the fallback without any checks and restarts the cooldown, so an ordinary switch back has
// to wait. Forced and immediate switches still apply.
void DorsRouter::override_current(TransportType kind) {
  KLOG_DEBUG(kDorsLogTarget, "DORS: current transport overridden by fallback", {"previous", kind_name(current_)},
             {"new", kind_name(kind)});
  current_ = kind;
  last_switch_at_ = env_->wall_clock_ms();
}

// Several conditions may hold at once; the first in the order below becomes the reason. Low
// battery is reported separately and does not clear it.
EscalationCheck DorsRouter::escalation_check() const {
  const std::int64_t now = env_->wall_clock_ms();
  const MetricHistory* ble = history(TransportType::Ble);
  EscalationCheck out;

  auto counter = failures_.find(TransportType::Ble);
  const bool retry = counter != failures_.end() && counter->second >= config_.max_consecutive_failures;
  const bool poor =
      poor_signal_since_ && elapsed_ms(now, *poor_signal_since_) >= secs_to_ms(config_.poor_signal_secs);
  const float backlog = static_cast<float>(std::max<std::uint64_t>(config_.congestion_backlog, 1));
  // The timer alone is not enough, because it keeps running in the band between clearing and
  // starting. The mean depth must also be at the backlog now.
  const bool congested = congested_since_ && elapsed_ms(now, *congested_since_) >= secs_to_ms(config_.congestion_secs) &&
                         ble && !ble->queue_depth.empty() && *mean_of(ble->queue_depth) >= backlog;
  // Unlike the two timers above, this one asks for a recent event: it holds until the window has
  // passed since the last low TTL.
  const bool low_ttl = low_ttl_seen_ && elapsed_ms(now, *low_ttl_seen_) <= secs_to_ms(config_.low_ttl_window_secs);
  const bool low_success = delivery_below_floor(config_, ble);

  if (retry)
    out.reason = EscalationReason::RetryThreshold;
  else if (poor)
    out.reason = EscalationReason::PoorSignal;
  else if (congested)
    out.reason = EscalationReason::Congestion;
  else if (low_ttl)
    out.reason = EscalationReason::LowTtl;
  else if (low_success)
    out.reason = EscalationReason::LowSuccessRate;

  if (auto latest = latest_.find(TransportType::Ble); latest != latest_.end()) {
    const TransportMetrics& m = latest->second;
    // An unknown level does not count as low, and neither does any level while charging.
    out.battery_low = m.battery_level && *m.battery_level < config_.escalation_min_battery_pct && !m.is_charging;
  }
  return out;
}

bool DorsRouter::should_escalate() const {
  const EscalationCheck c = escalation_check();
  return c.reason && !c.battery_low;
}

std::optional<EscalationReason> DorsRouter::escalation_reason() const {
  const EscalationCheck c = escalation_check();
  // Keeps the answer in step with should_escalate: a low battery hides the reason as well.
  if (c.battery_low) return std::nullopt;
  return c.reason;
}

}  // namespace kestrane::router
