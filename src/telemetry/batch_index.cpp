/*
 * Converts the queue's index to and from JSON, and batch sequence numbers to and from record key
 * ids. The queue writes the index through these functions, and the load reads it back and matches
 * listed keys against its order.
 */
#include "telemetry/batch_index.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json_record.h"

namespace kestrane::telemetry {
namespace {

namespace json = base::json;

// The positions here are the case numbers in read_batch_index, so both must change together.
constexpr json::Field kIndexFields[] = {{"next_seq"}, {"order"}, {"app_id", json::Presence::Defaulted}};
constexpr json::RecordLayout kIndexLayout{"struct Index", kIndexFields};

}  // namespace

std::string write_batch_index(const BatchIndex& index) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "next_seq", index.next_seq);
  json::write_member(w, "order", index.order);
  json::write_member_if(w, "app_id", index.app_id);
  w.end_object();
  return out;
}

json::Result<BatchIndex> read_batch_index(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<BatchIndex> {
    std::optional<std::uint64_t> next_seq;
    std::optional<std::vector<std::uint64_t>> order;
    std::optional<std::string> app_id;
    auto done = json::read_record(r, kIndexLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_required(r, next_seq);
        case 1: return json::read_required(r, order);
        default: return json::read_required(r, app_id);
      }
    });
    if (!done) return std::unexpected(done.error());
    // Dereferencing next_seq and order relies on read_record failing when either is missing; only
    // app_id is declared as defaulted.
    return BatchIndex{*next_seq, std::move(*order), std::move(app_id)};
  });
}

// 42 becomes "000000000042". Up to 12 digits, text order equals numeric order.
std::string batch_key_id(std::uint64_t seq) { return fmt::format("{:012}", seq); }

std::optional<std::uint64_t> parse_batch_key_id(std::string_view key_id) {
  // from_chars takes no plus sign, so it is removed first: "+7" gives 7, while "+" alone gives
  // nothing.
  if (!key_id.empty() && key_id.front() == '+') key_id.remove_prefix(1);
  if (key_id.empty()) return std::nullopt;
  for (char c : key_id)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(key_id.data(), key_id.data() + key_id.size(), value);
  // A number past 64 bits, such as 18446744073709551616, is refused here rather than wrapped.
  if (ec != std::errc() || end != key_id.data() + key_id.size()) return std::nullopt;
  return value;
}

}  // namespace kestrane::telemetry
