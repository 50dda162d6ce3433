#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/address_text.h"
#include "base/bytes.h"
#include "base/env.h"
#include "base/sync.h"
#include "protocol_api/error/transport_error.h"

namespace kestrane::transport {

inline constexpr std::size_t kNostrLookupQueueCap = 64;
inline constexpr std::size_t kNostrLookupMemoryCap = 1'000;
inline constexpr std::size_t kNostrQueriesInFlightCap = 64;
inline constexpr std::uint32_t kNostrEventsPerQueryCap = 64;
inline constexpr std::size_t kNostrResolutionEventMaxBytes = 65'536;
inline constexpr std::uint64_t kNostrLookupRepeatNs = 300'000'000'000;
inline constexpr std::string_view kNostrFallbackQueryId = "kestrane-kp-query";

// Answers of queue_username_lookup.
enum class UsernameLookupQueued : std::uint8_t { Queued = 0, AlreadyQueued = 1, NotAllowed = 2, Full = 3 };

// A relay query for the host to run.
struct NostrQuery {
  std::string query_id;
  std::string request;                  // ["REQ", id, filter]
  std::optional<std::string> username;  // username queries only

  bool operator==(const NostrQuery&) const = default;
};

// An opened record of a key-package query, with the address queried.
struct NostrKeyPackageRecord {
  std::string author;
  base::Bytes plaintext;
  std::string queried_address;
};
// An opened record of a username query.
struct NostrDiscoveryRecord {
  std::string username;
  std::string author;
  base::Bytes plaintext;
};
using NostrResolutionRecord = std::variant<NostrKeyPackageRecord, NostrDiscoveryRecord>;

// The lookups that wait to become relay queries, and the queries in flight
// with the events taken for each. Every collection is bounded: 64 queued
// lookups of each kind, 1,000 remembered recipient ids (then forgotten at
// once), 64 queries in flight (a new one displaces an existing one) and 64
// events per query. Each collection has its own lock and no operation holds
// two at once.
class NostrLookups {
 public:
  explicit NostrLookups(std::shared_ptr<base::Env> env) : env_(std::move(env)) {}

  // A key-package lookup for an address, at most once per 300 s per
  // recipient id; false when refused.
  bool request_key_package_lookup(const std::string& recipient_id, const base::AddressBytes& address);
  UsernameLookupQueued queue_username_lookup(const std::string& username);
  bool cancel_username_lookup(const std::string& username);

  // Address lookups first, then usernames; none when both are empty.
  std::expected<std::optional<NostrQuery>, protocol::TransportError> get_next_query();
  // Checks and opens one event the host returned for a query; none when the
  // event is ignored.
  std::expected<std::optional<NostrResolutionRecord>, protocol::TransportError> query_event_received(
      const std::string& query_id, base::ByteView event);
  // Forgets the query; its username when it was a username query.
  std::optional<std::string> complete_query(const std::string& query_id);

  std::size_t queued_address_lookups() const { return base::lock_or_recover(address_lookups_)->size(); }
  std::size_t queued_username_lookups() const { return base::lock_or_recover(username_lookups_)->size(); }
  std::size_t remembered_lookups() const { return base::lock_or_recover(lookup_requests_)->size(); }
  std::size_t queries_in_flight() const { return base::lock_or_recover(queries_)->size(); }

 private:
  struct Query {
    bool username_query = false;
    base::AddressBytes address{};
    std::string username;
    std::unordered_set<std::string> seen_ids;
    std::uint32_t events = 0;
  };

  std::shared_ptr<base::Env> env_;
  mutable base::Mutex<std::deque<base::AddressBytes>> address_lookups_;
  mutable base::Mutex<std::unordered_map<std::string, std::uint64_t>> lookup_requests_;
  mutable base::Mutex<std::deque<std::string>> username_lookups_;
  mutable base::Mutex<std::unordered_map<std::string, Query>> queries_;
};

}  // namespace kestrane::transport
