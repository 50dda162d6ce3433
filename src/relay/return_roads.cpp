/*
 * Notes, for each message id, which neighbours a frame came from and the acknowledgement carried
 * for it, and answers later hand-offs from that record. The map, the age list and the byte total
 * change together: `touch` opens or renews an entry, the caller edits it, `recount` brings the
 * total up to date, and `expire` trims from the oldest end. `expire` comes last in `note` and
 * `keep_ack` because it may erase the very road they hold by reference.
 */
#include "relay/return_roads.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <map>

#include "delivery/ack_routing.h"
#include "protocol/control_signing.h"
#include "protocol_api/message/mesh_resend.h"

namespace kestrane::relay {
namespace {

const std::string kAckForKey(delivery::kAckFor);

// The fields of an acknowledgement the road keeps (a session's tag is
// checked by the acknowledgement's recipient alone, but goes back with it).
const std::array<std::string, 6> kAckFields = {delivery::kAckFor,     delivery::kAckHopCount, delivery::kAckTransport,
                                               protocol::kCtrlSigKey, protocol::kCtrlPkKey,   protocol::kAckTagKey};

// What an entry costs beside its texts: the entry, its key in the map and
// its place in the age list.
constexpr std::size_t kEntryBytes = 160;
// What a text costs beside its characters.
constexpr std::size_t kTextBytes = sizeof(std::string);

std::size_t text_bytes(const std::string& s) { return kTextBytes + s.size(); }

std::size_t message_bytes(const core::Message& m) {
  std::size_t n = sizeof(core::Message) + m.sender.as_str().size() + m.recipient.as_str().size() +
                  m.app_id.as_str().size();
  // With a 32-byte std::string, a 5-character key with an 88-character value counts 80 + 37 + 120
  // = 237 bytes.
  for (const auto& [key, value] : m.metadata) n += kEntryBytes / 2 + text_bytes(key) + text_bytes(value);
  return n;
}

}  // namespace

const std::string* acknowledged_id_text(const core::Message& m) {
  auto it = m.metadata.find(kAckForKey);
  return it == m.metadata.end() ? nullptr : &it->second;
}

std::optional<core::Message> bare_acknowledgement(const core::Message& m) {
  if (!m.content.empty() || m.binary_content || m.media_metadata || m.forwarded_from || m.reply_context ||
      m.reply_to_msg || m.sealed_bytes)
    return std::nullopt;
  std::map<std::string, std::string> fields;
  for (const std::string& key : kAckFields) {
    auto it = m.metadata.find(key);
    if (it == m.metadata.end()) continue;
    // One oversized field refuses the whole acknowledgement instead of being dropped: 128 bytes
    // pass, 129 do not. A field that is absent is merely skipped.
    if (it->second.size() > kReturnRoadAckFieldBytes) return std::nullopt;
    fields.emplace(key, it->second);
  }
  // Nothing else is left to copy but the header.
  core::Message bare = m;
  bare.metadata = std::move(fields);
  bare.transport_peer_id.reset();
  bare.use_wire_frame = false;
  return bare;
}

void ReturnRoads::expire(std::uint64_t now_ns) {
  while (!oldest_first_.empty()) {
    auto it = roads_.find(oldest_first_.front());
    // Stopping at the first entry that may stay is enough because `touch` moves renewed entries to
    // the back, so those behind it are no older, as long as callers' times do not go back. Over a
    // bound, even a fresh front entry goes: at 4,097 entries one is dropped, then the loop stops.
    if (it != roads_.end() && now_ns - it->second.noted_at_ns < kReturnRoadKeepNs &&
        roads_.size() <= kReturnRoadsCapacity && bytes_ <= kReturnRoadsMaxBytes)
      return;
    if (it != roads_.end()) {
      bytes_ -= it->second.bytes;
      roads_.erase(it);
    }
    oldest_first_.pop_front();
  }
}

// Must follow every change to a road's recipient, hops or acknowledgement. A new road counts 160
// bytes; giving it a 20-character recipient makes the total 160 - 160 + 180 = 180.
void ReturnRoads::recount(Road& road) {
  std::size_t n = kEntryBytes + road.recipient.size();
  for (const std::string& hop : road.hops) n += text_bytes(hop);
  if (road.ack) n += message_bytes(*road.ack);
  bytes_ = bytes_ - road.bytes + n;
  road.bytes = n;
}

ReturnRoads::Road& ReturnRoads::touch(const core::MessageId& id, std::uint64_t now_ns) {
  auto [it, fresh] = roads_.try_emplace(id);
  Road& road = it->second;
  if (fresh) {
    oldest_first_.push_back(id);
    road.age = std::prev(oldest_first_.end());
    recount(road);
  } else {
    // Splicing moves the list node itself, so `road.age` stays valid.
    oldest_first_.splice(oldest_first_.end(), oldest_first_, road.age);
  }
  road.noted_at_ns = now_ns;
  return road;
}

// `expire` runs only on writes, so an outdated entry can still be in the map; here it counts as
// absent, from exactly the keep time on.
const ReturnRoads::Road* ReturnRoads::live(const core::MessageId& id, std::uint64_t now_ns) const {
  auto it = roads_.find(id);
  if (it == roads_.end() || now_ns - it->second.noted_at_ns >= kReturnRoadKeepNs) return nullptr;
  return &it->second;
}

void ReturnRoads::add_hop(Road& road, const std::string& from) {
  if (std::find(road.hops.begin(), road.hops.end(), from) != road.hops.end() || road.hops.size() >= kReturnRoadHops)
    return;
  road.hops.push_back(from);
  recount(road);
}

void ReturnRoads::note(const core::MessageId& id, const std::string& recipient, const std::string& from,
                       std::uint64_t now_ns) {
  if (from.empty()) return;
  Road& road = touch(id, now_ns);
  if (road.recipient.empty() && !recipient.empty()) {
    road.recipient = recipient;
    // An acknowledgement can arrive before its frame, when there is no recipient to compare its
    // sender with; that check is made here instead.
    if (road.ack && road.ack->sender.as_str() != recipient) {
      road.ack.reset();
      road.ack_signed = false;
    }
    recount(road);
  }
  add_hop(road, from);
  expire(now_ns);
}

void ReturnRoads::join(const core::MessageId& id, const std::string& recipient, const std::string& from,
                       std::uint64_t now_ns) {
  // Past this check a join does all that `note` does, renewing the entry's age included.
  if (from.empty() || !live(id, now_ns)) return;
  note(id, recipient, from, now_ns);
}

std::vector<std::string> ReturnRoads::toward_sender(const core::MessageId& id, std::uint64_t now_ns) const {
  const Road* road = live(id, now_ns);
  return road ? road->hops : std::vector<std::string>{};
}

void ReturnRoads::keep_ack(const core::MessageId& id, core::Message bare_ack, bool signed_by_sender,
                           std::uint64_t now_ns) {
  // Anyone who saw the frame can acknowledge it under its own key: only the
  // recipient's settles it for the sender, so only the recipient's is kept.
  if (const Road* known = live(id, now_ns); known && !known->recipient.empty() &&
                                            bare_ack.sender.as_str() != known->recipient)
    return;
  Road& road = touch(id, now_ns);
  // A signed one replaces whatever is kept; an unsigned one replaces only nothing or another
  // unsigned one. Even when refused here, it has renewed the entry's age.
  if (!road.ack || signed_by_sender || !road.ack_signed) {
    road.ack = std::move(bare_ack);
    road.ack_signed = signed_by_sender;
    recount(road);
  }
  expire(now_ns);
}

std::optional<core::Message> ReturnRoads::ack_to_hand_back(const core::MessageId& id, std::uint32_t handoff,
                                                         std::uint64_t now_ns) {
  auto it = roads_.find(id);
  if (it == roads_.end() || !it->second.ack || now_ns - it->second.noted_at_ns >= kReturnRoadKeepNs)
    return std::nullopt;
  Road& road = it->second;
  // The largest hand-off keeps its value, since adding one would wrap to 0.
  const std::uint32_t number = handoff == std::numeric_limits<std::uint32_t>::max() ? handoff : handoff + 1;
  // `answered` starts at 0, so hand-off 0, numbered 1, is answered. Hand-offs 0, 2, 1 become 1, 3,
  // 2, and the last gets nothing because 2 is below 3.
  if (number <= road.answered) return std::nullopt;
  road.answered = number;
  return protocol::with_mesh_resend(*road.ack, number);
}

}  // namespace kestrane::relay
