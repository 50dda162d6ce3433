/*
 * Turns the pipe's observations into a bounded buffer of timed events, and folds samples and
 * session changes into minute rollups and session summaries. observe routes an input to the state
 * it touches, and enqueue is the one way into the buffer; its true result travels back up as the
 * wish for a flush. limit_failure_reason rations failure events by reason, and take_buffer hands
 * the collected events over. To end a session with its open minute reported under the old id,
 * close_session must run before begin_session. Nothing here locks, so callers hold the mutex
 * around the pairer.
 */
#include "telemetry/session_pairer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kestrane::telemetry {
namespace {

using I64 = std::numeric_limits<std::int64_t>;

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // An overflow while subtracting a negative number can only be upwards, hence the maximum;
  // otherwise it is downwards.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? I64::max() : I64::min();
  return r;
}
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? I64::min() : I64::max();
  return r;
}

// ms / 1000, rounded to the nearest whole number, halves away from zero.
std::int64_t round_ms_to_s(std::int64_t ms) {
  std::int64_t q = ms / 1'000;
  const std::int64_t r = ms % 1'000;
  if (r >= 500) ++q;
  if (r <= -500) --q;
  return q;
}

std::int64_t floor_to_minute(std::int64_t t) {
  std::int64_t q = t / kBucketMs;
  // Division rounds towards zero, so negative times need one step down: -1 belongs to the bucket
  // starting at -kBucketMs, not at 0.
  if (t % kBucketMs < 0) --q;
  return q * kBucketMs;
}

double average(const std::vector<std::int64_t>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (std::int64_t x : v) sum += static_cast<double>(x);
  return sum / static_cast<double>(v.size());
}

std::int64_t maximum(const std::vector<std::int64_t>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// A rough size in bytes, used by enqueue to decide when a batch is due. A routing decision with
// three scores counts as 160 × 3 + 100 = 580.
std::uint64_t event_estimate(const WireEvent& e) {
  struct Estimate {
    std::uint64_t operator()(const wire::MessageDeliveredRecord&) const { return 60; }
    std::uint64_t operator()(const wire::MessageFailedRecord& x) const { return x.reason.size() + 40; }
    std::uint64_t operator()(const wire::MessageDeferredRecord& x) const { return x.reason.size() + 40; }
    std::uint64_t operator()(const wire::MessageRelayedRecord&) const { return 40; }
    std::uint64_t operator()(const wire::RelayPromotedRecord&) const { return 48; }
    std::uint64_t operator()(const wire::RelayDemotedRecord& x) const { return x.reason.size() + 16; }
    std::uint64_t operator()(const wire::RelayDemotedBatteryRecord&) const { return 40; }
    std::uint64_t operator()(const wire::RoutingDecisionRecord& x) const {
      return x.scores ? 160 * static_cast<std::uint64_t>(x.scores->size()) + 100 : 100;
    }
    std::uint64_t operator()(const wire::TransportStateChanged&) const { return 80; }
    std::uint64_t operator()(const wire::DeviceCapabilityChanged&) const { return 90; }
    std::uint64_t operator()(const wire::MlsDecryptionFailed&) const { return 60; }
    std::uint64_t operator()(const wire::MlsSessionMissing&) const { return 30; }
    std::uint64_t operator()(const MetricsRollup&) const { return 520; }
    std::uint64_t operator()(const SessionSummary&) const { return 260; }
  };
  return std::visit(Estimate{}, e.value);
}

// The escalation counter a routing reason code counts under, for codes 5 to 10.
std::optional<WireEscalationReason> escalation_counter(RoutingReason code) {
  switch (code) {
    case RoutingReason::PoorSignal: return WireEscalationReason::PoorSignal;
    case RoutingReason::LowSuccessRate: return WireEscalationReason::LowSuccessRate;
    case RoutingReason::RetryThreshold: return WireEscalationReason::RetryThreshold;
    case RoutingReason::Congestion: return WireEscalationReason::Congestion;
    case RoutingReason::LowTtl: return WireEscalationReason::LowTtl;
    case RoutingReason::CurrentUnavailable: return WireEscalationReason::CurrentUnavailable;
    default: return std::nullopt;
  }
}

}  // namespace

// Takes a copy because it sorts. An even count gives the mean of the middle pair, halves away from
// zero: {1, 4} gives 2.5 and so 3. The pair's sum saturates rather than overflows.
std::int64_t median_of(std::vector<std::int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  const double mean = static_cast<double>(sat_add(values[n / 2 - 1], values[n / 2])) * 0.5;
  const double rounded = std::round(mean);
  // Doubles at the ends of the range round to the range's ends.
  if (rounded >= 9.2233720368547758e18) return I64::max();
  if (rounded <= -9.2233720368547758e18) return I64::min();
  return static_cast<std::int64_t>(rounded);
}

// With at_bucket_end the minute is over, so the time from the last sample to the bucket's end is
// credited to the transport last seen. Without it the bucket is cut short and its duration runs
// only to the last sample: one taken 2'600 ms after the start gives 3 s.
std::optional<MetricsRollup> build_metrics_rollup(MinuteBucket b, bool at_bucket_end) {
  MetricsRollup r;
  if (at_bucket_end) {
    const std::int64_t rest = std::max<std::int64_t>(0, sat_sub(sat_add(b.bucket_start_ms, kBucketMs), b.last_sample_ms));
    auto& t = b.transport_ms[static_cast<std::size_t>(b.current_transport)];
    t = sat_add(t, rest);
    if (b.local_relay) b.local_relay_ms = sat_add(b.local_relay_ms, rest);
    r.bucket_duration_s = kBucketMs / 1'000;
  }
  // A single sample spans no time, so it is reported only when sends were counted beside it; no
  // send tally is lost by returning none.
  if (b.samples < 2 && b.sends.attempted == 0 && b.sends.succeeded == 0 && b.sends.failed == 0) return std::nullopt;
  if (!at_bucket_end) r.bucket_duration_s = round_ms_to_s(sat_sub(b.last_sample_ms, b.bucket_start_ms));
  r.bucket_start_ms = b.bucket_start_ms;
  r.neighbour_avg = average(b.neighbours);
  r.neighbour_max = maximum(b.neighbours);
  r.neighbour_p50 = median_of(b.neighbours);
  r.ack_pending_avg = average(b.ack_pending);
  r.ack_pending_max = maximum(b.ack_pending);
  r.retry_total_avg = average(b.retry_totals);
  r.retry_total_max = maximum(b.retry_totals);
  r.retry_critical_max = maximum(b.retry_critical);
  r.transport_ms = b.transport_ms;
  r.local_relay_s = round_ms_to_s(b.local_relay_ms);
  r.sends_attempted = b.sends.attempted;
  r.sends_succeeded = b.sends.succeeded;
  r.sends_failed = b.sends.failed;
  r.transport_at_end = b.current_transport;
  return r;
}

SessionPairer::SessionPairer(const PairerSettings& settings, std::int64_t now_ms, const base::Uuid& session_id,
                             bool background)
    : settings_(settings), session_started_ms_(now_ms), session_id_(session_id), background_(background) {}

bool SessionPairer::observe(const PairerInput& input, std::int64_t now_ms) {
  struct Visitor {
    SessionPairer& p;
    std::int64_t now;
    bool operator()(const pairer::Ignore&) const { return false; }
    bool operator()(const pairer::SendAttempted&) const {
      ++p.sends().attempted;
      return false;
    }
    bool operator()(const pairer::Sample& s) const { return p.add_sample(s); }
    bool operator()(const pairer::MlsSession& m) const {
      p.pair_session(m, now);
      return false;
    }
    bool operator()(const pairer::Event& e) const {
      p.count_event(e.event);
      return p.enqueue(e.event, e.at_ms);
    }
    // Bypasses count_event, so this event changes no tallies. The start is timed from the event's
    // own time, while now only ages out old starts.
    bool operator()(const pairer::StartAndEvent& e) const {
      p.pair_session(pairer::MlsSession{pairer::SessionStart{e.peer, e.at_ms}}, now);
      return p.enqueue(e.event, e.at_ms);
    }
  };
  return std::visit(Visitor{*this, now_ms}, input.value);
}

void SessionPairer::count_event(const WireEvent& event) {
  if (event.get<wire::MessageDeliveredRecord>()) {
    ++sends().succeeded;
  } else if (event.get<wire::MessageFailedRecord>()) {
    ++sends().failed;
  } else if (const auto* d = event.get<wire::RoutingDecisionRecord>()) {
    if (d->phase == RoutingPhase::Switched) {
      ++routing_switches_;
    } else if (d->phase == RoutingPhase::Escalated) {
      // Codes without a counter are left out here, and so also out of the summary's escalation
      // total, which is the sum of these counters.
      if (auto c = escalation_counter(d->reason_code)) ++escalations_[static_cast<std::size_t>(*c)];
    }
  }
}

bool SessionPairer::add_sample(const pairer::Sample& s) {
  const std::int64_t b = floor_to_minute(s.at_ms);
  bool flush = false;
  // The sample's minute has already been closed or passed, so a late sample is dropped rather than
  // reopening it.
  if (bucket_ && b < bucket_->bucket_start_ms) return false;
  // The first sample of a later minute closes the open one. Its rollup is stamped with the
  // bucket's start, and minutes skipped in between get no rollup.
  if (bucket_ && b > bucket_->bucket_start_ms) {
    MinuteBucket closed = std::move(*bucket_);
    bucket_.reset();
    const std::int64_t start = closed.bucket_start_ms;
    if (auto rollup = build_metrics_rollup(std::move(closed), true)) flush = enqueue(WireEvent{*rollup}, start);
  }
  if (!bucket_) {
    MinuteBucket fresh;
    fresh.bucket_start_ms = b;
    fresh.last_sample_ms = s.at_ms;
    // Tallies held in pending_sends_ move into the new bucket and are cleared, so they are
    // reported once.
    fresh.sends = pending_sends_;
    pending_sends_ = {};
    bucket_ = std::move(fresh);
  }
  MinuteBucket& k = *bucket_;
  // The time since the last sample belongs to the transport that sample showed, so it must be
  // credited before current_transport is replaced. Samples at 10'000 on one transport and 25'000
  // on another give 15'000 ms to the first.
  if (k.samples > 0) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, sat_sub(s.at_ms, k.last_sample_ms));
    auto& t = k.transport_ms[static_cast<std::size_t>(k.current_transport)];
    t = sat_add(t, elapsed);
    if (k.local_relay) k.local_relay_ms = sat_add(k.local_relay_ms, elapsed);
  }
  // Never moves back, so a late sample cannot make time count twice: samples at 20'000, 15'000 and
  // 30'000 add 0 and then 10'000 ms.
  k.last_sample_ms = std::max(k.last_sample_ms, s.at_ms);
  k.current_transport = bucket_transport_of(s.transport);
  k.local_relay = s.local_relay;
  ++k.samples;
  k.neighbours.push_back(s.neighbours);
  k.ack_pending.push_back(s.ack_pending);
  k.retry_totals.push_back(s.retry_total);
  k.retry_critical.push_back(s.retry_critical);
  return flush;
}

void SessionPairer::start_session_timing(const std::string& peer, std::int64_t at_ms) {
  // The first start of a peer stands; a repeated one does not shorten the measured latency.
  if (pending_starts_.contains(peer)) return;
  if (pending_starts_.size() >= kMaxPendingStarts) {
    // At the cap the start with the earliest time makes room for the new one.
    auto earliest = std::min_element(pending_starts_.begin(), pending_starts_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    pending_starts_.erase(earliest);
  }
  pending_starts_.emplace(peer, at_ms);
}

void SessionPairer::pair_session(const pairer::MlsSession& m, std::int64_t now_ms) {
  if (std::holds_alternative<pairer::EncryptionUsed>(m.change)) {
    ++mls_encryptions_;
    return;
  }
  if (std::holds_alternative<pairer::NoSessionChange>(m.change)) return;
  // Expired starts go before any matching, so a ready that comes too late finds no start and adds
  // no latency. A start exactly kPendingStartTtlMs old still pairs.
  const std::int64_t horizon = sat_sub(now_ms, kPendingStartTtlMs);
  std::erase_if(pending_starts_, [&](const auto& entry) { return entry.second < horizon; });
  if (const auto* start = std::get_if<pairer::SessionStart>(&m.change)) {
    start_session_timing(start->peer, start->at_ms);
    return;
  }
  const auto& ready = std::get<pairer::SessionReady>(m.change);
  auto it = pending_starts_.find(ready.peer);
  if (it == pending_starts_.end()) return;
  // Clamped because a clock set back could put the ready before its start. The start is then
  // erased, so a repeated ready is not measured again.
  const std::int64_t latency = std::max<std::int64_t>(0, sat_sub(ready.at_ms, it->second));
  pending_starts_.erase(it);
  // Keeps the newest latencies, so the summary's median covers the recent ones in a long session.
  if (ready_latencies_.size() >= kMaxReadyLatencies) ready_latencies_.pop_front();
  ready_latencies_.push_back(latency);
}

// A token bucket for each failure reason. True means the event is over its limit and already
// counted here as failed and dropped; passing it to observe as well would count the failure twice.
bool SessionPairer::limit_failure_reason(const WireEvent& event, std::int64_t now_ms) {
  const auto* failed = event.get<wire::MessageFailedRecord>();
  if (!failed) return false;
  TokenState* state = nullptr;
  for (auto& b : reason_buckets_)
    if (b.reason == failed->reason) state = &b.state;
  if (!state) {
    if (reason_buckets_.size() < kMaxReasonBuckets) {
      // The new bucket starts one token short because this failure has just spent it.
      reason_buckets_.push_back(ReasonBucket{failed->reason, TokenState{now_ms, kReasonTokens - 1}});
      return false;
    }
    // Once the table is full, further new reasons share this one bucket, which bounds memory. It
    // starts full, as the common path below takes the token.
    if (!overflow_bucket_) overflow_bucket_ = TokenState{now_ms, kReasonTokens};
    state = &*overflow_bucket_;
  }

  TokenState& s = *state;
  if (now_ms < s.last_ms) {
    // After a clock set back, refilling restarts from the new time instead of stalling until the
    // old one is reached again.
    s.last_ms = now_ms;
  } else {
    const std::int64_t elapsed = sat_sub(now_ms, s.last_ms);
    if (elapsed >= kReasonRefillMs) {
      // Only whole periods give tokens, and last_ms moves by just those periods. After 2.5 periods
      // two tokens return and the half period still counts towards the next.
      const std::int64_t n = elapsed / kReasonRefillMs;
      const std::uint64_t refilled = static_cast<std::uint64_t>(s.tokens) + static_cast<std::uint64_t>(n);
      s.tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(refilled, kReasonTokens));
      std::int64_t advance;
      if (__builtin_mul_overflow(n, kReasonRefillMs, &advance)) advance = I64::max();
      s.last_ms = sat_add(s.last_ms, advance);
    }
  }
  if (s.tokens == 0) {
    ++sends().failed;
    ++dropped_;
    return true;
  }
  // A full bucket starts its refill period at this spend; otherwise part of an idle period would
  // bring the token back early.
  if (s.tokens == kReasonTokens) s.last_ms = now_ms;
  --s.tokens;
  return false;
}

bool SessionPairer::enqueue(WireEvent event, std::int64_t ts_ms) {
  // The oldest event gives way to the new one. The test for empty keeps pop_front off an empty
  // buffer, so a limit of 0 still holds one event.
  if (!buffer_.empty() && buffer_.size() >= settings_.max_buffered_records) {
    buffer_.pop_front();
    ++dropped_;
  }
  estimated_bytes_ += event_estimate(event) + kEventOverheadBytes;
  buffer_.push_back(QueuedEvent{std::move(event), ts_ms, session_id_});
  if (estimated_bytes_ >= settings_.max_batch_bytes) {
    // Starts the count afresh, so a flush is asked for once per max_batch_bytes of estimated
    // growth, not again for every later event.
    estimated_bytes_ = 0;
    return true;
  }
  return false;
}

bool SessionPairer::anything_counted() const {
  return routing_switches_ != 0 || mls_encryptions_ != 0 || !ready_latencies_.empty() ||
         std::any_of(escalations_.begin(), escalations_.end(), [](std::uint32_t c) { return c != 0; });
}

void SessionPairer::reset_counters(std::int64_t now_ms) {
  ready_latencies_.clear();
  escalations_ = {};
  routing_switches_ = 0;
  mls_encryptions_ = 0;
  // The next summary's duration therefore runs from this point, not from the session's first
  // moment.
  session_started_ms_ = now_ms;
}

bool SessionPairer::emit_session_summary(std::int64_t now_ms) {
  summary_emitted_ = true;
  SessionSummary s;
  if (!ready_latencies_.empty()) s.ready_latency_p50_ms = median_of({ready_latencies_.begin(), ready_latencies_.end()});
  s.session_duration_s = std::max<std::int64_t>(0, round_ms_to_s(sat_sub(now_ms, session_started_ms_)));
  s.escalations = escalations_;
  s.routing_switches = routing_switches_;
  s.routing_escalations = std::accumulate(escalations_.begin(), escalations_.end(), std::uint32_t{0});
  s.mls_encryptions = mls_encryptions_;
  // Must follow the copying above, which reads the counters and the start time being cleared.
  reset_counters(now_ms);
  return enqueue(WireEvent{s}, now_ms);
}

bool SessionPairer::close_session(std::int64_t now_ms) {
  if (bucket_) {
    MinuteBucket open = std::move(*bucket_);
    bucket_.reset();
    const std::int64_t start = open.bucket_start_ms;
    if (auto rollup = build_metrics_rollup(std::move(open), false)) enqueue(WireEvent{*rollup}, start);
  } else {
    // With no bucket there is no rollup to carry these sends, and keeping them would add them to
    // the next bucket opened.
    pending_sends_ = {};
  }
  // The first close reports a summary even if nothing was counted; a further close does so only
  // for new counts.
  if (!summary_emitted_ || anything_counted()) return emit_session_summary(now_ms);
  return false;
}

void SessionPairer::begin_session(std::int64_t now_ms, const base::Uuid& session_id) {
  // Comes before the id changes because enqueue stamps events with session_id_. An open minute
  // bucket is not closed here, so its rollup would carry the new id.
  if (anything_counted()) emit_session_summary(now_ms);
  reset_counters(now_ms);
  session_id_ = session_id;
  summary_emitted_ = false;
}

std::deque<QueuedEvent> SessionPairer::take_buffer() {
  // The swap leaves the buffer empty without copying events, each of which keeps the session id it
  // was queued under.
  std::deque<QueuedEvent> out;
  out.swap(buffer_);
  return out;
}

}  // namespace kestrane::telemetry
