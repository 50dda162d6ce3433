/*
 * Keeps the connection requests whose outcome is still open, in a table keyed by the display text
 * of the message id. SignalsModule adds them through record_bounded and removes them by id or by
 * recipient. Ages are measured against the time the caller passes in, and no timer runs, so an
 * expired entry stays until a call removes it.
 */
#include "signals/connection_requests.h"

namespace kestrane::signals {
namespace {

constexpr std::uint64_t kConnectionRequestValidityNs = 1'800ull * 1'000'000'000ull;
constexpr std::size_t kMaxConnectionRequests = 64;

}  // namespace

void ConnectionRequests::record(const core::MessageId& id, std::string recipient, std::uint64_t sent_at_ns) {
  // A repeated id overwrites the earlier recipient and time.
  requests_.insert_or_assign(core::display_message_id(id), ConnectionRequestRecord{std::move(recipient), sent_at_ns});
}

bool ConnectionRequests::contains(const core::MessageId& id) const {
  // Most acknowledgements settle no request: an empty table needs no key text.
  return !requests_.empty() && requests_.contains(core::display_message_id(id));
}

std::optional<std::string> ConnectionRequests::take_connection_request(const core::MessageId& id,
                                                                       std::uint64_t now_ns) {
  if (requests_.empty()) return std::nullopt;
  auto it = requests_.find(core::display_message_id(id));
  if (it == requests_.end()) return std::nullopt;
  // Moved out first because the erase destroys the entry. It is erased even if it then proves too
  // old, so a second take of the same id yields nothing.
  ConnectionRequestRecord record = std::move(it->second);
  requests_.erase(it);
  // A clock reading earlier than the send counts as age 0, where the unsigned subtraction would
  // wrap to a huge age. Exactly 1,800 s still yields the recipient; one nanosecond more does not.
  const std::uint64_t age = now_ns > record.sent_at_ns ? now_ns - record.sent_at_ns : 0;
  if (age > kConnectionRequestValidityNs) return std::nullopt;
  return std::move(record.recipient);
}

void ConnectionRequests::record_bounded(const core::MessageId& id, std::string recipient, std::uint64_t now_ns) {
  // Expired entries go first, so that they do not cost a live one its place.
  std::erase_if(requests_, [&](const auto& r) {
    return (now_ns > r.second.sent_at_ns ? now_ns - r.second.sent_at_ns : 0) > kConnectionRequestValidityNs;
  });
  if (requests_.size() >= kMaxConnectionRequests) {
    // The map has no order, so the oldest is found by a full scan. With 64 live entries one goes,
    // and the new one brings the count back to 64.
    auto oldest = requests_.begin();
    for (auto it = requests_.begin(); it != requests_.end(); ++it)
      if (it->second.sent_at_ns < oldest->second.sent_at_ns) oldest = it;
    requests_.erase(oldest);
  }
  record(id, std::move(recipient), now_ns);
}

void ConnectionRequests::forget_if_stale(const core::MessageId& id, std::uint64_t now_ns) {
  auto it = requests_.find(core::display_message_id(id));
  if (it == requests_.end()) return;
  const std::uint64_t sent = it->second.sent_at_ns;
  if (now_ns > sent && now_ns - sent > kConnectionRequestValidityNs) requests_.erase(it);
}

std::size_t ConnectionRequests::forget_recipient(const std::string& recipient) {
  // The recipient is not the key, so this walks the whole table.
  return std::erase_if(requests_, [&](const auto& r) { return r.second.recipient == recipient; });
}

}  // namespace kestrane::signals
