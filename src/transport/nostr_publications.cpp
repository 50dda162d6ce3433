/*
 * Holds outgoing publications in three bounded queues and the results reported for them in three
 * sets. Queued entries leave one at a time from the front, while a result set is handed over whole
 * and emptied in the same step. Key-package and discovery entries replace an earlier one for the
 * same key or username, whereas deletions are simply appended.
 */
#include "transport/nostr_publications.h"

#include <algorithm>

#include "base/log.h"

namespace kestrane::transport {
namespace {

constexpr const char* kPublicationsLogTarget = "transport::nostr";

template <class Queue, class Same>
bool replace_or_append(Queue& q, std::size_t cap, typename Queue::value_type entry, Same same) {
  // Removing the old entry before the capacity test lets a full queue still take a newer record
  // for a key it holds: 16 entries become 15, then 16 again. A new key at 16 is refused and the
  // queue is unchanged.
  q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& e) { return same(e, entry); }), q.end());
  if (q.size() >= cap) return false;
  q.push_back(std::move(entry));
  return true;
}

template <class T>
std::optional<T> pop_publication(base::Mutex<std::deque<T>>& queue) {
  auto q = base::lock_or_recover(queue);
  if (q->empty()) return std::nullopt;
  T out = std::move(q->front());
  q->pop_front();
  return out;
}

std::vector<std::string> take_all(base::Mutex<std::set<std::string>>& set) {
  auto s = base::lock_or_recover(set);
  // Copying and clearing under one lock means a result noted by another thread lands either in
  // this batch or in the next. The set also folds repeated reports of one key into one.
  std::vector<std::string> out(s->begin(), s->end());
  s->clear();
  return out;
}

}  // namespace

bool NostrPublications::queue_key_package(std::string key, base::Bytes record) {
  auto q = base::lock_or_recover(key_packages_);
  return replace_or_append(*q, kNostrKeyPackageQueueCap, QueuedKeyPackageRecord{std::move(key), std::move(record)},
                           [](const auto& a, const auto& b) { return a.key == b.key; });
}

bool NostrPublications::queue_discovery(QueuedDiscoveryPublication publication) {
  auto q = base::lock_or_recover(discovery_);
  // Kind is not compared, so a retraction replaces a claim still waiting for the same username,
  // and the other way round.
  return replace_or_append(*q, kNostrDiscoveryQueueCap, std::move(publication),
                           [](const auto& a, const auto& b) { return a.username == b.username; });
}

void NostrPublications::queue_deletion(PreparedDeletion deletion) {
  auto q = base::lock_or_recover(deletions_);
  if (q->size() >= kNostrDeletionQueueCap) {
    KLOG_WARN(kPublicationsLogTarget, "Nostr deletion queue full; dropping the oldest prepared deletion",
              {"cap", std::to_string(kNostrDeletionQueueCap)});
    // Unlike the other two queues, this one drops old work rather than refuse new, so the caller
    // gets no result to check.
    q->pop_front();
  }
  q->push_back(std::move(deletion));
}

std::optional<QueuedKeyPackageRecord> NostrPublications::pop_key_package() { return pop_publication(key_packages_); }
std::optional<QueuedDiscoveryPublication> NostrPublications::pop_discovery() { return pop_publication(discovery_); }
std::optional<PreparedDeletion> NostrPublications::pop_deletion() { return pop_publication(deletions_); }

void NostrPublications::note_key_package_failures(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    KLOG_WARN(kPublicationsLogTarget,
              "Nostr key-package publication did not reach a relay; the slot will be republished", {"slot_id", key});
    // The lock is taken per key and released at the end of the statement, so logging runs without
    // it.
    base::lock_or_recover(failed_key_packages_)->insert(key);
  }
}

void NostrPublications::note_discovery_failures(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    KLOG_WARN(kPublicationsLogTarget,
              "Nostr username discovery publication did not reach a relay; the claim will be republished");
    base::lock_or_recover(failed_discovery_)->insert(tag);
  }
}

void NostrPublications::note_discovery_landed(const std::string& tag) {
  // Independent of the failed set: a tag may be in both until the owner takes them.
  base::lock_or_recover(landed_discovery_)->insert(tag);
}

std::vector<std::string> NostrPublications::take_failed_key_packages() { return take_all(failed_key_packages_); }
std::vector<std::string> NostrPublications::take_failed_discovery() { return take_all(failed_discovery_); }
std::vector<std::string> NostrPublications::take_landed_discovery() { return take_all(landed_discovery_); }

}  // namespace kestrane::transport
