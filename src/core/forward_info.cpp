/*
 * Builds the origin record that travels with a forwarded message and converts it to and from JSON.
 * The field table, the switch in deserialize and the order of writes in serialize follow one
 * member order, so a change to one needs the others changed too.
 */
#include "core/forward_info.h"

#include <limits>

#include "base/json_types.h"
#include "core/message.h"

namespace kestrane::core {
namespace {

constexpr base::json::Field kForwardInfoFields[] = {
    {"original_sender"}, {"original_message_id"}, {"original_timestamp"}, {"forward_count"}};
constexpr base::json::RecordLayout kForwardInfoLayout{"struct ForwardInfo", kForwardInfoFields};

}  // namespace

ForwardInfo ForwardInfo::for_forward(const Message& source) {
  if (!source.forwarded_from) return ForwardInfo{source.sender, source.id, source.timestamp, 1};
  ForwardInfo next = *source.forwarded_from;
  // At the 32-bit maximum the count stays put; a plain increment would wrap it to 0.
  if (next.forward_count != std::numeric_limits<std::uint32_t>::max()) ++next.forward_count;
  return next;
}

void ForwardInfo::serialize(base::json::Writer& w) const {
  using base::json::write_member;
  w.begin_object();
  write_member(w, "original_sender", original_sender);
  write_member(w, "original_message_id", original_message_id);
  write_member(w, "original_timestamp", original_timestamp);
  write_member(w, "forward_count", forward_count);
  w.end_object();
}

base::json::Result<ForwardInfo> ForwardInfo::deserialize(base::json::Reader& r) {
  using base::json::read_into;
  // Optional because UserId has no default constructor: one can only come from validated text. The
  // other members start from plain defaults.
  std::optional<UserId> sender;
  MessageId id;
  std::int64_t timestamp = 0;
  std::uint32_t count = 0;
  auto done = base::json::read_record(r, kForwardInfoLayout, [&](std::size_t i) -> base::json::Result<void> {
    switch (i) {
      case 0: return base::json::read_required(r, sender);
      case 1: return read_into(r, id);
      case 2: return read_into(r, timestamp);
      default: return read_into(r, count);
    }
  });
  if (!done) return std::unexpected(done.error());
  // Dereferencing sender relies on read_record succeeding only once the required "original_sender"
  // has been read.
  return ForwardInfo{std::move(*sender), id, timestamp, count};
}

base::json::Result<ForwardInfo> ForwardInfo::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) { return deserialize(r); });
}

}  // namespace kestrane::core
