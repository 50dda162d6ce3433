/*
 * Does the bookkeeping for attachment questions in both directions, while the caller supplies the
 * time and raises the events. A fetch goes in by insert, after make_room, and leaves by take,
 * eviction, loss of the peer or expiry; the last three return ended records that the caller still
 * has to report. Peers' requests pass through one admit call that prunes, checks and records. Both
 * tables build their keys alike, so comparing the owner part finds a peer's entries.
 */
#include "data_sync/blob_fetches.h"

#include <algorithm>


namespace kestrane::data_sync {

namespace {

constexpr char kBlobKeySeparator = '\x01';

// A start later than now counts as age zero; plain unsigned subtraction would wrap to a huge age
// and expire the entry at once.
std::uint64_t blob_age_ns(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

// Ages count in whole seconds: 29.9 s is still inside a 30 s window.
bool blob_age_reaches(std::uint64_t then, std::uint64_t now, std::uint64_t limit_ns) {
  constexpr std::uint64_t kSecond = 1'000'000'000ULL;
  return blob_age_ns(then, now) / kSecond >= limit_ns / kSecond;
}

std::string_view blob_key_owner(std::string_view key) { return key.substr(0, key.find(kBlobKeySeparator)); }

}  // namespace

std::string blob_fetch_key(std::string_view space, std::string_view hash) {
  std::string key(space);
  key.push_back(kBlobKeySeparator);
  key.append(hash);
  return key;
}

BlobFetch* BlobFetchTable::find(const std::string& key) {
  auto it = fetches_.find(key);
  return it == fetches_.end() ? nullptr : &it->second;
}

std::optional<BlobFetch> BlobFetchTable::take(const std::string& key) {
  auto it = fetches_.find(key);
  if (it == fetches_.end()) return std::nullopt;
  BlobFetch fetch = std::move(it->second);
  fetches_.erase(it);
  return fetch;
}

bool BlobFetchTable::asked_lately(const std::string& key, std::uint64_t now_ns) const {
  auto it = fetches_.find(key);
  return it != fetches_.end() && !blob_age_reaches(it->second.asked_at_ns, now_ns, kBlobWindowNs);
}

std::optional<EndedFetch> BlobFetchTable::make_room(const std::string& key) {
  if (fetches_.size() < kBlobFetchBound || fetches_.contains(key)) return std::nullopt;
  auto first = fetches_.begin();
  // The record is built before the erase, which destroys the key and member it is taken from.
  EndedFetch ended{first->first, std::move(first->second.member), kUnavailableEvicted};
  fetches_.erase(first);
  return ended;
}

void BlobFetchTable::insert(const std::string& key, BlobFetch fetch) { fetches_.insert_or_assign(key, std::move(fetch)); }

std::vector<EndedFetch> BlobFetchTable::take_peer(const std::string& peer) {
  std::vector<EndedFetch> ended;
  for (auto it = fetches_.begin(); it != fetches_.end();) {
    // An empty member never equals a peer id, so one-to-one fetches match through the key's owner
    // alone.
    if (blob_key_owner(it->first) == peer || it->second.member == peer) {
      ended.push_back(EndedFetch{it->first, std::move(it->second.member), kUnavailablePeerGone});
      it = fetches_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

std::vector<EndedFetch> BlobFetchTable::expire(std::uint64_t now_ns) {
  std::vector<EndedFetch> ended;
  for (auto it = fetches_.begin(); it != fetches_.end();) {
    // Arriving chunks of a carried transfer move this time forward, so a slow transfer that keeps
    // making progress does not time out.
    if (blob_age_reaches(it->second.asked_at_ns, now_ns, kBlobFetchTimeoutNs)) {
      ended.push_back(EndedFetch{it->first, std::move(it->second.member), kUnavailableTimeout});
      it = fetches_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

BlobRequestLedger::Admit BlobRequestLedger::admit(const std::string& requester, std::string_view hash,
                                                  std::uint64_t now_ns) {
  // Pruning first means the repeat, budget and capacity checks below count live requests only.
  std::erase_if(requests_, [&](const auto& e) { return blob_age_reaches(e.second, now_ns, kBlobWindowNs); });
  const std::string key = blob_fetch_key(requester, hash);
  if (requests_.contains(key)) return Admit::Repeated;
  const auto mine = std::count_if(requests_.begin(), requests_.end(),
                                  [&](const auto& e) { return blob_key_owner(e.first) == requester; });
  // With 31 live requests the next is accepted as the 32nd; with 32 it is refused. A refused
  // request is not recorded, so it does not prolong the wait.
  if (static_cast<std::size_t>(mine) >= kBlobRequestBudget) return Admit::OverBudget;
  if (requests_.size() >= kBlobRequestBound) {
    // Eight requesters with 32 requests each fill all 256 places. A ninth then pushes out the
    // oldest entry, whoever owns it, and that request would be admitted again if repeated.
    auto oldest = std::min_element(requests_.begin(), requests_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    requests_.erase(oldest);
  }
  requests_.emplace(key, now_ns);
  return Admit::Accepted;
}

void BlobRequestLedger::forget(const std::string& requester) {
  std::erase_if(requests_, [&](const auto& e) { return blob_key_owner(e.first) == requester; });
}

}  // namespace kestrane::data_sync
