#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/env.h"
#include "core/message.h"
#include "protocol_api/ports/route_scorer.h"
#include "router/dors_score.h"

namespace kestrane::router {

inline constexpr const char* kDorsLogTarget = "kestrane_router::dors";

// Why BLE should give way to Wi-Fi Direct, in order of precedence.
enum class EscalationReason : std::uint8_t { RetryThreshold, PoorSignal, Congestion, LowTtl, LowSuccessRate };

struct EscalationCheck {
  bool battery_low = false;
  std::optional<EscalationReason> reason;
};

struct ScoreSample {
  std::int64_t at_ms = 0;  // wall clock
  float score = 0;
};

using AvailableTransports = std::map<TransportType, TransportMetrics>;

// The router that decides over which transport kind a message leaves. It
// keeps one current transport for the whole device and leaves it only when a
// candidate clearly and steadily does better (hysteresis, cooldown,
// stability), when the current one is gone or failing, or when the current
// one is the demoted Internet fallback. It raises no events and never fails.
class DorsRouter final : public protocol::RouteScorer {
 public:
  DorsRouter(std::shared_ptr<base::Env> env, DorsConfig config);

  // Records, scores and selects; none only for an empty map.
  std::optional<TransportType> select_transport(const core::Message& message, const AvailableTransports& available);
  // Best first; equal or unordered totals by kind rank. Changes nothing.
  std::vector<std::pair<TransportType, float>> rank_transports(const core::Message& message,
                                                               const AvailableTransports& available) const;
  std::vector<TransportScore> rank_transport_scores(const core::Message& message,
                                                    const AvailableTransports& available) const;
  TransportScore score(TransportType kind, const TransportMetrics& metrics, const core::Message& message) const;
  // The recorded totals of a kind at or after the cutoff, oldest first.
  std::vector<float> recent_scores(TransportType kind, std::int64_t cutoff_ms) const;

  void record_success(TransportType kind) override;
  void record_failure(TransportType kind) override;
  // A fallback carried the message: it becomes current, restarting the cooldown.
  void override_current(TransportType kind);

  EscalationCheck escalation_check() const;
  bool should_escalate() const;
  std::optional<EscalationReason> escalation_reason() const;
  bool should_escalate_to_wifi() const override { return should_escalate(); }

  // Replaced whole, unchecked; every piece of state stays.
  void update_config(const DorsConfig& config) { config_ = config; }
  const DorsConfig& config() const { return config_; }
  DorsConfig dors_config() const override { return config_; }
  void update_dors_config(const DorsConfig& config) override { update_config(config); }

  std::optional<TransportType> current() const { return current_; }
  std::optional<std::int64_t> last_switch_at_ms() const { return last_switch_at_; }
  std::optional<std::int64_t> poor_signal_since_ms() const { return poor_signal_since_; }
  std::optional<std::int64_t> congested_since_ms() const { return congested_since_; }
  std::optional<std::int64_t> low_ttl_seen_ms() const { return low_ttl_seen_; }
  std::uint32_t failure_count(TransportType kind) const;
  const MetricHistory* history(TransportType kind) const;

 private:
  void record_observation(TransportType kind, const TransportMetrics& metrics);
  void update_ble_timers(const TransportMetrics& ble, const core::Message& message, std::int64_t now_ms);
  bool forced_switch_due(TransportType current, std::int64_t now_ms) const;
  bool switch_blocked(TransportType current, TransportType best, float c, float b, std::int64_t now_ms) const;
  TransportType switch_to(TransportType best, float score, std::int64_t now_ms);

  std::shared_ptr<base::Env> env_;
  DorsConfig config_;
  std::map<TransportType, MetricHistory> histories_;
  std::map<TransportType, TransportMetrics> latest_;
  std::map<TransportType, std::deque<ScoreSample>> score_histories_;
  std::map<TransportType, std::uint32_t> failures_;
  std::optional<std::int64_t> last_switch_at_;
  std::optional<std::int64_t> poor_signal_since_;
  std::optional<std::int64_t> congested_since_;
  std::optional<std::int64_t> low_ttl_seen_;
  std::optional<TransportType> current_;
};

}  // namespace kestrane::router
