/*
 * Turns wanted addresses and usernames into relay query requests, then checks and opens the events
 * that come back. A lookup waits in one of two queues until get_next_query takes it, gives it an
 * id and files it as in flight. query_event_received finds that entry by id to learn which kind
 * and opening key apply, and complete_query removes it. Locks are dropped before events are parsed
 * and decrypted, so an entry can vanish while one of its events is being processed.
 */
#include "transport/nostr_lookups.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "crypto/nip44.h"
#include "crypto/nostr_event.h"
#include "crypto/nostr_keys.h"
#include "crypto/random.h"
#include "transport/nostr_event_builders.h"

namespace kestrane::transport {
namespace {

constexpr const char* kLookupsLogTarget = "transport::nostr";
constexpr std::uint64_t kKeyPackageQueryLimit = 5;
constexpr std::uint64_t kUsernameQueryLimit = 16;

// The writer calls must stay balanced and in this order. Id "q1", tag "t", kind 30443 and limit 5
// give ["REQ","q1",{"#p":["t"],"kinds":[30443],"limit":5}].
std::string query_request(const std::string& query_id, const std::string& tag, std::uint32_t kind,
                          std::uint64_t limit) {
  std::string out;
  base::json::Writer w(out);
  w.begin_array();
  w.string("REQ");
  w.string(query_id);
  w.begin_object();
  w.key("#p");
  w.begin_array();
  w.string(tag);
  w.end_array();
  w.key("kinds");
  w.begin_array();
  w.unsigned_int(kind);
  w.end_array();
  w.key("limit");
  w.unsigned_int(limit);
  w.end_object();
  w.end_array();
  return out;
}

}  // namespace

bool NostrLookups::request_key_package_lookup(const std::string& recipient_id, const base::AddressBytes& address) {
  const std::uint64_t now = env_->monotonic_ns();
  {
    // A repeat inside the 300 s window is refused before the queue is touched. An id queued at 10
    // s is refused at 309 s (299 s elapsed) and accepted again at 310 s.
    auto asked = base::lock_or_recover(lookup_requests_);
    if (auto it = asked->find(recipient_id); it != asked->end() && now - it->second < kNostrLookupRepeatNs)
      return false;
  }
  {
    auto q = base::lock_or_recover(address_lookups_);
    // A full queue and an address already waiting both refuse, and neither is remembered below, so
    // such a refusal does not start the 300 s window.
    if (q->size() >= kNostrLookupQueueCap || std::find(q->begin(), q->end(), address) != q->end()) return false;
    q->push_back(address);
  }
  auto asked = base::lock_or_recover(lookup_requests_);
  // At 1,000 ids the whole memory is cleared before the new one is added, which also lifts the
  // repeat limit for ids asked moments ago.
  if (asked->size() >= kNostrLookupMemoryCap) asked->clear();
  (*asked)[recipient_id] = now;
  return true;
}

UsernameLookupQueued NostrLookups::queue_username_lookup(const std::string& username) {
  auto q = base::lock_or_recover(username_lookups_);
  // Tested before capacity, so a username already waiting in a full queue is AlreadyQueued rather
  // than Full.
  if (std::find(q->begin(), q->end(), username) != q->end()) return UsernameLookupQueued::AlreadyQueued;
  if (q->size() >= kNostrLookupQueueCap) return UsernameLookupQueued::Full;
  q->push_back(username);
  return UsernameLookupQueued::Queued;
}

bool NostrLookups::cancel_username_lookup(const std::string& username) {
  auto q = base::lock_or_recover(username_lookups_);
  const auto before = q->size();
  // Reaches only a username that still waits; a query already handed out goes on.
  q->erase(std::remove(q->begin(), q->end(), username), q->end());
  return q->size() != before;
}

std::expected<std::optional<NostrQuery>, protocol::TransportError> NostrLookups::get_next_query() {
  Query entry;
  {
    auto a = base::lock_or_recover(address_lookups_);
    if (!a->empty()) {
      entry.address = a->front();
      a->pop_front();
    } else {
      // The address queue's lock is still held here, so code that needs both locks must take them
      // in this order.
      auto u = base::lock_or_recover(username_lookups_);
      if (u->empty()) return std::nullopt;
      entry.username_query = true;
      entry.username = std::move(u->front());
      u->pop_front();
    }
  }
  std::string query_id;
  std::array<std::uint8_t, 16> raw{};
  if (crypto::Random(*env_).fill(raw)) {
    query_id = base::to_hex(raw);
  } else {
    // Queries under the fixed id share one entry: a second one started before the first completes
    // replaces it below, and later answers are read as answers to the second.
    KLOG_WARN(kLookupsLogTarget, "OS RNG unavailable for Nostr query id; using a fixed one");
    query_id = std::string(kNostrFallbackQueryId);
  }
  auto tag = entry.username_query ? crypto::nostr_discovery_tag(entry.username) : crypto::nostr_routing_tag(entry.address);
  // The lookup has already left its queue, so a tag failure ends it and the caller has to ask
  // again.
  if (!tag) return std::unexpected(nostr_transport_error(tag.error()));
  NostrQuery out;
  out.query_id = query_id;
  out.request = entry.username_query ? query_request(query_id, *tag, kNostrKindDiscoveryRecord, kUsernameQueryLimit)
                                     : query_request(query_id, *tag, kNostrKindKeyPackageRecord, kKeyPackageQueryLimit);
  if (entry.username_query) out.username = entry.username;
  {
    auto qs = base::lock_or_recover(queries_);
    // The map is unordered, so the query that makes room is not necessarily the oldest. An id
    // already filed overwrites its own entry and displaces no other.
    if (qs->size() >= kNostrQueriesInFlightCap && !qs->contains(query_id)) qs->erase(qs->begin());
    (*qs)[query_id] = std::move(entry);
  }
  return out;
}

std::expected<std::optional<NostrResolutionRecord>, protocol::TransportError> NostrLookups::query_event_received(
    const std::string& query_id, base::ByteView bytes) {
  if (bytes.size() > kNostrResolutionEventMaxBytes) {
    KLOG_WARN(kLookupsLogTarget, "Oversized Nostr resolution record; ignoring", {"len", std::to_string(bytes.size())});
    return std::nullopt;
  }
  bool username_query = false;
  base::AddressBytes address{};
  std::string username;
  {
    auto qs = base::lock_or_recover(queries_);
    auto it = qs->find(query_id);
    if (it == qs->end()) {
      KLOG_DEBUG(kLookupsLogTarget, "Nostr query event for an unknown query", {"query_id", query_id});
      return std::nullopt;
    }
    // Events are counted before they are parsed, so malformed and duplicate ones use up the 64
    // too. This bounds the work one query can cause.
    if (it->second.events >= kNostrEventsPerQueryCap) {
      KLOG_WARN(kLookupsLogTarget, "Nostr resolution query exceeded its event ceiling; ignoring the rest",
                {"query_id", query_id}, {"cap", std::to_string(kNostrEventsPerQueryCap)});
      return std::nullopt;
    }
    ++it->second.events;
    username_query = it->second.username_query;
    address = it->second.address;
    username = it->second.username;
  }
  auto event = crypto::parse_nostr_event(base::as_chars(bytes));
  if (!event) {
    KLOG_DEBUG(kLookupsLogTarget, "Unparseable Nostr resolution record", {"error", event.error().display()});
    return std::nullopt;
  }
  const std::uint64_t wanted = username_query ? kNostrKindDiscoveryRecord : kNostrKindKeyPackageRecord;
  // The filter asked for this kind, but a relay's answer is not bound to honour it.
  if (!event->kind || *event->kind != wanted || !event->pubkey || !event->content) return std::nullopt;
  if (username_query && !crypto::verify_nostr_event(*event)) {
    KLOG_DEBUG(kLookupsLogTarget, "Discovery event failed its own signature check; ignoring");
    return std::nullopt;
  }
  if (event->id) {
    // The query may have been completed or displaced while the event was parsed, so it is looked
    // up again. The id is recorded before the content is decoded: an event that does not open is
    // not tried a second time. Events without an id skip this test.
    auto qs = base::lock_or_recover(queries_);
    auto it = qs->find(query_id);
    if (it == qs->end()) return std::nullopt;
    if (!it->second.seen_ids.insert(*event->id).second) {
      KLOG_DEBUG(kLookupsLogTarget, "Duplicate Nostr resolution record for this query; already taken",
                 {"query_id", query_id});
      return std::nullopt;
    }
  }
  auto content = base::base64_decode(*event->content);
  if (!content) {
    KLOG_DEBUG(kLookupsLogTarget, "Nostr resolution record content is not base64", {"error", content.error().display()});
    return std::nullopt;
  }
  auto key = username_query ? crypto::derive_discovery_seal_key(username) : crypto::derive_record_seal_key(address);
  // A failed derivation is no property of the event, so it is returned as an error, where an
  // unusable event gives none.
  if (!key) return std::unexpected(nostr_transport_error(key.error()));
  auto plain = crypto::nip44_decrypt(*key, *event->pubkey, *content);
  if (!plain) {
    KLOG_DEBUG(kLookupsLogTarget,
               username_query ? "Nostr discovery record did not open" : "Nostr key-package record did not open",
               {"error", plain.error().display()});
    return std::nullopt;
  }
  if (username_query) return NostrResolutionRecord(NostrDiscoveryRecord{username, *event->pubkey, std::move(*plain)});
  return NostrResolutionRecord(NostrKeyPackageRecord{*event->pubkey, std::move(*plain), base::encode_address(address)});
}

std::optional<std::string> NostrLookups::complete_query(const std::string& query_id) {
  auto qs = base::lock_or_recover(queries_);
  auto it = qs->find(query_id);
  if (it == qs->end()) return std::nullopt;
  std::optional<std::string> username;
  // Moved out before the erase destroys the entry. An address query and an unknown id both give
  // none.
  if (it->second.username_query) username = std::move(it->second.username);
  qs->erase(it);
  return username;
}

}  // namespace kestrane::transport
