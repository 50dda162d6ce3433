/*
 * Remembers sent connection requests under the text form of their message id, so an answer can be
 * matched to its recipient once, within 1,800 seconds.
 */
#include "protocol/connection_requests.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint64_t kConnectionRequestValidityNs = 1'800ull * 1'000'000'000ull;

}  // namespace

void ConnectionRequests::record(const core::MessageId& id, std::string recipient, std::uint64_t sent_at_ns) {
  requests_.insert_or_assign(core::display_message_id(id), ConnectionRequestRecord{std::move(recipient), sent_at_ns});
}

bool ConnectionRequests::contains(const core::MessageId& id) const {
  return requests_.contains(core::display_message_id(id));
}

std::optional<std::string> ConnectionRequests::take_connection_request(const core::MessageId& id,
                                                                       std::uint64_t now_ns) {
  auto it = requests_.find(core::display_message_id(id));
  if (it == requests_.end()) return std::nullopt;
  ConnectionRequestRecord record = std::move(it->second);
  // Erased before the age check, so an expired record goes too and a second take finds nothing.
  requests_.erase(it);
  // A clock that stepped back counts as age 0; the unsigned subtraction would otherwise wrap to a
  // huge age.
  const std::uint64_t age = now_ns > record.sent_at_ns ? now_ns - record.sent_at_ns : 0;
  if (age > kConnectionRequestValidityNs) return std::nullopt;
  return std::move(record.recipient);
}

}  // namespace kestrane::protocol
