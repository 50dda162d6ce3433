#pragma once

// The fixed rules of a batch upload: the request, how an answer is classified,
// how long a retry waits, when a pass on battery is deferred, and what each
// answer removes from the queue. The flush pass calls these in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/batch_queue.h"
#include "telemetry/upload_state.h"
#include "telemetry/upload_transport.h"

namespace kestrane::telemetry {

// ---- the request -----------------------------------------------------------

inline constexpr std::string_view kIngestPath = "/v1/events";

// "https://" + host + "/v1/events"; empty when no host is given.
std::string ingest_url(std::string_view host);
// The URL of the ingest host this library was built with (empty when the
// build names none, so that every upload fails with a clear error).
std::string default_ingest_url();

// The pipe's upload state with the header values built once at enabling;
// backoff, halt and the last error start clear.
UploadState make_upload_state(std::string_view api_key, std::string_view app_id, std::string_view sdk_version,
                              std::string_view os_name, std::uint32_t os_major);

// Authorization, X-Corvale-App-Id, Content-Type, Idempotency-Key (the batch id),
// User-Agent, in that order; the body is the batch's stored text.
UploadRequest build_upload_request(std::string url, const UploadState& state, const QueuedBatch& batch);

// ---- the answer ------------------------------------------------------------

struct UploadOutcome {
  // The numbers are what the debug log shows.
  enum class Kind : std::uint8_t { Sent = 0, Retry = 1, Rejected = 2, Halted = 3, SwitchedOff = 4 };
  Kind kind = Kind::Sent;
  std::optional<std::uint64_t> accepted;        // Sent
  std::optional<std::uint64_t> retry_after_ms;  // Retry

  unsigned number() const { return static_cast<unsigned>(kind); }
  bool operator==(const UploadOutcome&) const = default;
};

struct ClassifiedUpload {
  UploadOutcome outcome;
  // When present, the pipe's last error becomes this text.
  std::optional<std::string> last_error;

  bool operator==(const ClassifiedUpload&) const = default;
};

ClassifiedUpload classify_upload_result(const UploadResult& result, std::int64_t now_ms);

// The wait a Retry-After value asks for, in ms: delta-seconds (an optional
// "+", saturated at the largest signed 64-bit value) or an HTTP-date less now
// (0 when past). Nothing for anything else.
std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value, std::int64_t now_ms);

// An HTTP-date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) in
// Unix ms. `now_ms` places the RFC 850 form's two-digit year.
std::optional<std::int64_t> parse_http_date_ms(std::string_view text, std::int64_t now_ms);

// ---- backoff ---------------------------------------------------------------

inline constexpr std::uint64_t kMaxRetryDelayMs = 900'000;

// The delay of a Retry: the hint limited to 0..900,000 ms, or without one
// min(1,000 * 2^min(attempts, 20), 900,000) + random % 1,000, with `attempts`
// the counter before this retry.
std::uint64_t retry_delay_ms(std::optional<std::uint64_t> hint_ms, std::uint32_t attempts, std::uint32_t random);

// ---- the battery rule ------------------------------------------------------

inline constexpr std::uint8_t kLowBatteryLevel = 15;

// The power word the recording side keeps: 0 until a battery state is
// reported, else 0x10000 + charging * 256 + the level (0..100), or + 0x8000
// when no level is known.
struct BatteryState {
  bool charging = false;
  std::optional<std::uint8_t> level;
};
std::uint32_t encode_power_word(const BatteryState& state);
std::optional<BatteryState> decode_power_word(std::uint32_t word);

// The battery level when a pass is to be deferred: not `forced` (no flush
// request, going to background or shutdown among its reasons), a reported
// level below 15, not charging. Nothing when the pass goes ahead.
std::optional<std::uint8_t> battery_deferral_level(bool forced, std::uint32_t power_word);

// ---- what an answer does to the queue ---------------------------------------

inline constexpr std::int64_t kMaxBatchAgeMs = 518'400'000;
inline constexpr std::uint32_t kMaxBatchesSentPerPass = 8;

// What one pass's upload loop has done so far.
struct UploadTally {
  std::uint64_t sent = 0;
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint32_t batches_sent = 0;  // n
  bool switched_off = false;       // this pass got the switched-off answer
};

// True while the loop may take another batch: not halted, not backing off
// before its retry time, fewer than 8 sent, the deadline (when given) not
// passed, the queue not empty.
bool upload_may_continue(const BatchQueue& queue, const UploadState& state, const UploadTally& tally,
                         std::int64_t now_ms, bool deadline_passed);

// Removes the front batch when it is older than 518,400,000 ms at `now_ms`,
// counting its events as dropped. True when it did.
bool drop_front_if_stale(BatchQueue& queue, UploadTally& tally, std::int64_t now_ms);

// Applies a classified answer for the front batch and returns whether the
// loop goes on: Sent and Rejected remove it; Retry sets the backoff; Halted
// halts; SwitchedOff empties the queue and halts. `random` feeds the jitter.
bool apply_upload_outcome(BatchQueue& queue, UploadState& state, UploadTally& tally, const ClassifiedUpload& answer,
                          std::int64_t now_ms, std::uint32_t random);

}  // namespace kestrane::telemetry
