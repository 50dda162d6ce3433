/*
 * Keeps whole messages and chunks in two separate maps, each mirrored by sets ordered by send
 * time, so that the oldest entries are found without a scan. An entry enters through admit or
 * admit_chunk and leaves through retire, and each step updates map and sets together. The sweeps
 * and the choice of a victim only name ids; removing them is left to the caller. Counts of parked
 * recipients are held apart from both maps.
 */
#include "delivery/outbox.h"

#include <algorithm>
#include <unordered_set>

#include "delivery/host_outcomes.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::delivery {
namespace {

// Seven days: 7 × 86'400'000 ms. It applies only to entries marked relay_pushed, and beside the
// lifetime, so the shorter of the two decides.
constexpr std::int64_t kRelayRedeliveryWindowMs = 604'800'000;

// now − window, or nothing when the subtraction leaves the representable range.
std::optional<std::int64_t> cutoff(std::int64_t now_ms, std::int64_t window_ms) {
  std::int64_t c;
  // An empty cut-off means that nothing is old enough: at_or_before is then false and collect_due
  // adds no id.
  if (__builtin_sub_overflow(now_ms, window_ms, &c)) return std::nullopt;
  return c;
}

bool at_or_before(std::int64_t t, std::optional<std::int64_t> c) { return c && t <= *c; }

// Every entry at or before the cut-off in the time index, by id.
void collect_due(const std::set<std::pair<std::int64_t, core::MessageId>>& index, std::optional<std::int64_t> cut,
                 std::vector<core::MessageId>& out) {
  if (!cut) return;
  for (const auto& [t, id] : index) {
    // The set is ordered by time first, so the first later entry ends the search; one exactly at
    // the cut-off still counts as due.
    if (t > *cut) break;
    out.push_back(id);
  }
}

}  // namespace

bool sealed_with_origin(const OutboxEntry& entry) {
  return entry.origin && entry.message.content.starts_with(protocol::kMlsEncMarker);
}

// Only the bare marker matches; a message with anything after it still has its sealed content.
bool restored_without_ciphertext(const core::Message& message) { return message.content == protocol::kMlsEncMarker; }

void Outbox::index(const core::MessageId& id, const OutboxEntry& e, bool chunk) {
  if (chunk) {
    chunks_by_last_sent_.emplace(e.last_sent_at_ms, id);
    return;
  }
  (host_was_handed_id(&e) ? host_by_last_sent_ : own_by_last_sent_).emplace(e.last_sent_at_ms, id);
  by_first_sent_.emplace(e.first_sent_at_ms, id);
}

// The entry must still carry the times it was indexed under, since they are part of the keys
// erased here.
void Outbox::unindex(const core::MessageId& id, const OutboxEntry& e, bool chunk) {
  if (chunk) {
    chunks_by_last_sent_.erase({e.last_sent_at_ms, id});
    return;
  }
  // From both: what the entry carries is not read again to find its index.
  if (own_by_last_sent_.erase({e.last_sent_at_ms, id}) == 0) host_by_last_sent_.erase({e.last_sent_at_ms, id});
  by_first_sent_.erase({e.first_sent_at_ms, id});
}

// Nothing has to go when the id is already held, because admitting it replaces the entry and the
// box does not grow.
std::optional<core::MessageId> Outbox::eviction_victim(const core::MessageId& id, bool chunk,
                                                      std::size_t capacity) const {
  const Entries& box = chunk ? chunk_outbox_ : outbox_;
  if (box.contains(id) || box.size() < capacity || box.empty()) return std::nullopt;
  // The time indexes order by last send, then id: a first is the oldest.
  if (chunk) return chunks_by_last_sent_.begin()->second;
  // The library's own traffic goes before anything the host knows of, whatever its age: an own
  // entry last sent at 900 is chosen over a host entry last sent at 100.
  return (own_by_last_sent_.empty() ? host_by_last_sent_ : own_by_last_sent_).begin()->second;
}

// The id must not be in the box yet, or the insertion would leave the old entry in place. The node
// kept by take_out is used again here, for either box, which spares an allocation.
void Outbox::insert_new(Entries& box, const core::MessageId& id, OutboxEntry entry) {
  if (spare_.node.empty()) {
    box.emplace(id, std::move(entry));
    return;
  }
  spare_.node.key() = id;
  spare_.node.mapped() = std::move(entry);
  box.insert(std::move(spare_.node));
}

// Only one node is kept: a second removal before the next insertion frees the earlier one.
OutboxEntry Outbox::take_out(Entries& box, Entries::iterator it) {
  OutboxEntry entry = std::move(it->second);
  spare_.node = box.extract(it);
  return entry;
}

void Outbox::admit(OutboxEntry&& entry) {
  const core::MessageId id = entry.message.id;
  auto it = outbox_.find(id);
  // The old entry leaves the indexes before it is overwritten, as its times are needed to find its
  // keys.
  if (it != outbox_.end()) unindex(id, it->second, false);
  // Must come before the move below, which empties the entry that index reads.
  index(id, entry, false);
  if (it != outbox_.end())
    it->second = std::move(entry);
  else
    insert_new(outbox_, id, std::move(entry));
}

void Outbox::admit_chunk(OutboxEntry&& entry) {
  const core::MessageId id = entry.message.id;
  auto it = chunk_outbox_.find(id);
  if (it != chunk_outbox_.end()) unindex(id, it->second, true);
  index(id, entry, true);
  if (it != chunk_outbox_.end())
    it->second = std::move(entry);
  else
    insert_new(chunk_outbox_, id, std::move(entry));
}

const OutboxEntry* Outbox::find(const core::MessageId& id) const {
  if (auto it = outbox_.find(id); it != outbox_.end()) return &it->second;
  if (auto c = chunk_outbox_.find(id); c != chunk_outbox_.end()) return &c->second;
  return nullptr;
}

// The indexes hold copies of the send times, so a time changed through this pointer does not reach
// them.
OutboxEntry* Outbox::find(const core::MessageId& id) {
  return const_cast<OutboxEntry*>(static_cast<const Outbox&>(*this).find(id));
}

std::optional<OutboxEntry> Outbox::retire(const core::MessageId& id) {
  std::optional<OutboxEntry> removed;
  if (auto it = outbox_.find(id); it != outbox_.end()) {
    unindex(id, it->second, false);
    removed = take_out(outbox_, it);
  } else if (auto c = chunk_outbox_.find(id); c != chunk_outbox_.end()) {
    unindex(id, c->second, true);
    removed = take_out(chunk_outbox_, c);
  }
  return removed;
}

std::vector<ExpiredOutboxEntry> Outbox::sweep(std::int64_t now_ms, std::int64_t lifetime_ms) const {
  const auto lifetime_cut = cutoff(now_ms, lifetime_ms);
  const auto relay_cut = cutoff(now_ms, kRelayRedeliveryWindowMs);

  // Only an entry first sent before one of the cuts can expire.
  std::optional<std::int64_t> first_cut = lifetime_cut;
  // The later cut-off takes in every candidate. With a lifetime of 30 days it is the relay's 7: an
  // entry 10 days old is looked at, but expires only if it was pushed to a relay.
  if (relay_cut && (!first_cut || *relay_cut > *first_cut)) first_cut = relay_cut;
  std::vector<core::MessageId> candidates;
  collect_due(by_first_sent_, first_cut, candidates);
  // Results come out in id order, not by age.
  std::sort(candidates.begin(), candidates.end());

  std::vector<ExpiredOutboxEntry> out;
  for (const core::MessageId& id : candidates) {
    const OutboxEntry& e = outbox_.at(id);
    const bool expires = at_or_before(e.first_sent_at_ms, lifetime_cut) ||
                         (e.relay_pushed && at_or_before(e.first_sent_at_ms, relay_cut));
    if (expires) out.push_back({id, e.attempt_count, e.relay_pushed});
  }
  return out;
}

// Age counts from the last send, so a resend starts it over. A chunk that requires an
// acknowledgement and still awaits it is left out, however old.
std::vector<core::MessageId> Outbox::stale_chunks(std::int64_t now_ms, std::int64_t lifetime_ms,
                                            const std::function<bool(const core::MessageId&)>& awaiting_ack) const {
  std::vector<core::MessageId> candidates;
  collect_due(chunks_by_last_sent_, cutoff(now_ms, lifetime_ms), candidates);
  std::sort(candidates.begin(), candidates.end());
  std::vector<core::MessageId> out;
  for (const core::MessageId& id : candidates)
    if (!(chunk_outbox_.at(id).message.requires_ack && awaiting_ack(id))) out.push_back(id);
  return out;
}

std::optional<std::uint32_t> Outbox::parked_count(const std::string& recipient) const {
  auto it = parked_recipients_.find(recipient);
  if (it == parked_recipients_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> Outbox::unpark(const std::string& recipient) {
  auto it = parked_recipients_.find(recipient);
  if (it == parked_recipients_.end()) return std::nullopt;
  const std::uint32_t count = it->second;
  parked_recipients_.erase(it);
  return count;
}

std::unordered_map<std::string, std::uint32_t> Outbox::take_parked() {
  std::unordered_map<std::string, std::uint32_t> parked = std::move(parked_recipients_);
  // A moved-from map is valid but not guaranteed empty; clearing it makes sure no count stays
  // behind.
  parked_recipients_.clear();
  return parked;
}

// Only whole messages keep a recipient parked; one with nothing but chunks waiting loses its
// count.
void Outbox::forget_idle_parked() {
  if (parked_recipients_.empty()) return;
  std::unordered_set<std::string> waiting;
  for (const auto& [id, e] : outbox_) waiting.insert(e.message.recipient.as_str());
  std::erase_if(parked_recipients_, [&](const auto& p) { return !waiting.contains(p.first); });
}

}  // namespace kestrane::delivery
