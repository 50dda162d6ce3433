// The telemetry readers of stored and received text: the batch index, a
// stored batch, a raw event, the batch key id, Retry-After and HTTP dates,
// and the classification of an ingest answer. Byte 0 picks the reader; what
// reads must write back to a text that reads the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "telemetry/batch_index.h"
#include "telemetry/raw_event.h"
#include "telemetry/stored_batch.h"
#include "telemetry/upload_rules.h"

using namespace kestrane;
using namespace kestrane::telemetry;

namespace {

constexpr std::int64_t kNowMs = 1'700'000'000'000;

void batch_index(std::string_view text) {
  auto index = read_batch_index(text);
  if (!index) return;
  auto back = read_batch_index(write_batch_index(*index));
  if (!back || !(*back == *index)) __builtin_trap();
}

void raw_event(std::string_view text) {
  base::json::Reader r(text);
  auto event = read_raw_event(r);
  if (!event || !r.finish()) return;
  const std::string written = write_raw_event(*event);
  base::json::Reader again(written);
  auto back = read_raw_event(again);
  if (!back || !again.finish() || !(*back == *event)) __builtin_trap();
}

void key_id(std::string_view text) {
  auto seq = parse_batch_key_id(text);
  if (!seq) return;
  if (parse_batch_key_id(batch_key_id(*seq)) != seq) __builtin_trap();
}

void http_dates(std::string_view text) {
  (void)parse_http_date_ms(text, kNowMs);
  (void)parse_http_date_ms(text, 0);
  (void)parse_retry_after_ms(text, kNowMs);
  (void)parse_retry_after_ms(text, 0);
  (void)parse_retry_after_ms(text, INT64_MAX);
}

void ingest_answer(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  UploadResponse response;
  response.status = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  const std::size_t split = std::min<std::size_t>(data[2], size - 3);
  if (split > 0) response.retry_after = std::string(reinterpret_cast<const char*>(data + 3), split);
  response.body.assign(reinterpret_cast<const char*>(data + 3 + split), size - 3 - split);
  (void)classify_upload_result(response, kNowMs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: batch_index(text); break;
    case 1: (void)read_stored_batch(text); break;
    case 2: raw_event(text); break;
    case 3: key_id(text); break;
    case 4: http_dates(text); break;
    default: ingest_answer(data + 1, size - 1); break;
  }
  return 0;
}
