#pragma once

// The aggregation state behind a telemetry pipe's recording mutex: it turns
// what the recording side hands it into wire events in the recording buffer,
// folding send outcomes and metrics samples into one-minute rollups, session
// timings and routing counters into session summaries, and limiting repeated
// failure reasons.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "telemetry/queued_event.h"
#include "telemetry/wire_event.h"

namespace kestrane::telemetry {

inline constexpr std::int64_t kBucketMs = 60'000;
inline constexpr std::size_t kMaxReasonBuckets = 32;
inline constexpr std::uint32_t kReasonTokens = 500;
inline constexpr std::int64_t kReasonRefillMs = 10'000;
inline constexpr std::size_t kMaxPendingStarts = 256;
inline constexpr std::int64_t kPendingStartTtlMs = 600'000;
inline constexpr std::size_t kMaxReadyLatencies = 1'024;
inline constexpr std::size_t kInitialBufferRoom = 256;
// Added to every event's size estimate for its element's own members.
inline constexpr std::uint64_t kEventOverheadBytes = 48;

namespace pairer {

struct Ignore {};
struct SendAttempted {};
// A metrics snapshot.
struct Sample {
  std::int64_t at_ms = 0;
  std::int64_t neighbours = 0;
  std::int64_t ack_pending = 0;
  std::int64_t retry_total = 0;
  std::int64_t retry_critical = 0;
  WireTransport transport = WireTransport::None;
  bool local_relay = false;
};
struct SessionStart {
  std::string peer;
  std::int64_t at_ms = 0;
};
struct SessionReady {
  std::string peer;
  std::int64_t at_ms = 0;
};
struct EncryptionUsed {};
struct NoSessionChange {};
struct MlsSession {
  std::variant<SessionStart, SessionReady, EncryptionUsed, NoSessionChange> change;
};
struct Event {
  WireEvent event;
  std::int64_t at_ms = 0;
};
// A missing session that the caller goes on to establish: its timing starts too.
struct StartAndEvent {
  std::string peer;
  std::int64_t at_ms = 0;
  WireEvent event;
};

}  // namespace pairer

struct PairerInput {
  std::variant<pairer::Ignore, pairer::SendAttempted, pairer::Sample, pairer::MlsSession, pairer::Event,
               pairer::StartAndEvent>
      value;
};

struct SendCounts {
  std::uint64_t attempted = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};

struct MinuteBucket {
  std::vector<std::int64_t> neighbours;
  std::vector<std::int64_t> ack_pending;
  std::vector<std::int64_t> retry_totals;
  std::vector<std::int64_t> retry_critical;
  std::int64_t bucket_start_ms = 0;  // a multiple of a minute
  std::int64_t last_sample_ms = 0;
  std::array<std::int64_t, 4> transport_ms{};  // by BucketTransport
  std::int64_t local_relay_ms = 0;
  SendCounts sends;
  std::uint32_t samples = 0;
  bool local_relay = false;
  BucketTransport current_transport = BucketTransport::None;
};

// The bucket's rollup, or nothing when it saw fewer than two samples and no
// send. At bucket end the bucket runs to the end of its minute; otherwise
// (a session ending) it lasts until its latest sample.
std::optional<MetricsRollup> build_metrics_rollup(MinuteBucket bucket, bool at_bucket_end);

// The median rule of rollups and summaries: the middle value, or the two
// middle values' mean rounded half away from zero. 0 for no values.
std::int64_t median_of(std::vector<std::int64_t> values);

struct PairerSettings {
  std::uint64_t max_buffered_records = 4'096;
  std::uint64_t max_batch_bytes = 262'144;
  bool routing_scores = false;  // the configuration's routing_decisions
};

// Every operation expects the recording mutex to be held by the caller. An
// answer of true asks the caller to request a flush once it has let go of
// the mutex.
class SessionPairer {
 public:
  SessionPairer(const PairerSettings& settings, std::int64_t now_ms, const base::Uuid& session_id, bool background);

  bool observe(const PairerInput& input, std::int64_t now_ms);
  // True when a failure event must be suppressed (it still counts as a failed send).
  bool limit_failure_reason(const WireEvent& event, std::int64_t now_ms);
  bool enqueue(WireEvent event, std::int64_t ts_ms);
  // The telemetry session pauses or ends: the open bucket is rolled up and a
  // summary produced when one is due.
  bool close_session(std::int64_t now_ms);
  bool emit_session_summary(std::int64_t now_ms);
  // A new telemetry session begins under `session_id`; what was counted since
  // the last summary is summarised first under the old one.
  void begin_session(std::int64_t now_ms, const base::Uuid& session_id);
  // Telemetry was switched back on: the next summary covers the time from now.
  void restart_period(std::int64_t now_ms) { session_started_ms_ = now_ms; }

  // Takes every buffered event, oldest first.
  std::deque<QueuedEvent> take_buffer();
  std::size_t buffered() const { return buffer_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  const base::Uuid& session_id() const { return session_id_; }
  void set_session_id(const base::Uuid& id) { session_id_ = id; }
  std::int64_t session_started_ms() const { return session_started_ms_; }
  bool routing_scores() const { return settings_.routing_scores; }
  bool background() const { return background_; }
  void set_background(bool background) { background_ = background; }
  const std::deque<QueuedEvent>& buffer() const { return buffer_; }
  const std::optional<MinuteBucket>& bucket() const { return bucket_; }
  std::size_t pending_starts() const { return pending_starts_.size(); }

 private:
  struct TokenState {
    std::int64_t last_ms = 0;
    std::uint32_t tokens = 0;
  };
  struct ReasonBucket {
    std::string reason;
    TokenState state;
  };

  SendCounts& sends() { return bucket_ ? bucket_->sends : pending_sends_; }
  bool add_sample(const pairer::Sample& s);
  void pair_session(const pairer::MlsSession& m, std::int64_t now_ms);
  void start_session_timing(const std::string& peer, std::int64_t at_ms);
  void count_event(const WireEvent& event);
  bool anything_counted() const;
  void reset_counters(std::int64_t now_ms);

  PairerSettings settings_;
  std::vector<ReasonBucket> reason_buckets_;
  std::optional<TokenState> overflow_bucket_;
  std::deque<QueuedEvent> buffer_;
  std::deque<std::int64_t> ready_latencies_;
  std::unordered_map<std::string, std::int64_t> pending_starts_;
  std::int64_t session_started_ms_ = 0;
  std::array<std::uint32_t, 6> escalations_{};  // by WireEscalationReason
  std::uint32_t routing_switches_ = 0;
  std::uint32_t mls_encryptions_ = 0;
  std::optional<MinuteBucket> bucket_;
  SendCounts pending_sends_;
  std::uint64_t dropped_ = 0;
  base::Uuid session_id_;
  std::uint64_t estimated_bytes_ = 0;
  bool summary_emitted_ = false;
  bool background_ = false;
};

}  // namespace kestrane::telemetry
