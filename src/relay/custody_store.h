#pragma once

// Frames this device holds for absent recipients on behalf of the node that
// handed them over: the held entries in acceptance order, the usage of each
// depositor and of the whole store, and the custody counters. The rules that
// decide what enters and leaves are the custodian's (custodian.h); this owner
// keeps the bookkeeping consistent.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_error.h"
#include "core/message.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::relay {

inline constexpr std::string_view kCustodyEntriesKeyType = "custody_entries";
inline constexpr std::string_view kDataCustodyClass = "data";

// One frame held in memory.
struct CustodyEntry {
  core::Message message;  // exactly as queued for relaying; its id is the key
  std::string depositor;
  std::string custody_class;
  std::optional<std::string> queued_toward;  // a redelivery copy waits in the relay queue
  std::set<std::string> offered_to;
  std::int64_t accepted_at_ms = 0;  // wall clock
  std::uint64_t size = 0;
};

// The twenty counters, in their reporting order.
struct CustodyCounters {
  std::uint64_t accepted = 0;
  std::uint64_t delivered = 0;
  std::uint64_t handed_on = 0;
  std::uint64_t expired = 0;
  std::uint64_t absorbed = 0;
  std::uint64_t evicted = 0;
  std::uint64_t receipts_sent = 0;
  std::uint64_t receipts_not_sent = 0;
  std::uint64_t receipts_recorded = 0;
  std::uint64_t receipts_refused = 0;
  std::uint64_t refused_disabled = 0;
  std::uint64_t refused_no_request = 0;
  std::uint64_t refused_unknown_class = 0;
  std::uint64_t refused_not_sealed = 0;
  std::uint64_t refused_unproven_peer = 0;
  std::uint64_t refused_not_depositor = 0;
  std::uint64_t refused_stranger = 0;
  std::uint64_t refused_depositor_full = 0;
  std::uint64_t refused_store_full = 0;
  std::uint64_t refused_battery = 0;

  bool operator==(const CustodyCounters&) const = default;
};

// What the host reads: the holdings, then the counters.
struct CustodyStats {
  std::uint64_t held_entries = 0;
  std::uint64_t held_bytes = 0;
  CustodyCounters counters;

  // The 22 values in their reporting order.
  std::vector<std::uint64_t> fields() const;
  bool operator==(const CustodyStats&) const = default;
};

struct DepositorUsage {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// The size a frame counts for against the quotas: its texts and bytes only.
std::uint64_t custody_size_of(const core::Message& message);

// The stored form of a held frame.
struct CustodyRecord {
  std::uint8_t version = 1;
  std::string depositor;
  core::Message message;
  std::uint64_t accepted_at_ms = 0;
  std::string custody_class;

  std::string to_json() const;
  // The object form (any member order, unknown members skipped) or the
  // five-element array form.
  static base::json::Result<CustodyRecord> from_json(std::string_view text);
};

class CustodyStore {
 public:
  explicit CustodyStore(protocol::CustodyConfig config) : config_(config) {}

  const protocol::CustodyConfig& config() const { return config_; }
  // The hold, capped to the signed range the age comparisons use.
  std::int64_t hold_ms() const;

  // Adds the entry's size to its depositor and the totals and appends it to
  // the acceptance order.
  void insert(CustodyEntry entry);
  std::optional<CustodyEntry> remove(const core::MessageId& id);
  CustodyEntry* find(const core::MessageId& id);
  bool holds(const core::MessageId& id) const { return entries_.contains(id); }
  bool empty() const { return entries_.empty(); }

  // The oldest held id, any depositor or this one; stale ids are skipped.
  std::optional<core::MessageId> oldest(std::optional<std::string_view> depositor = std::nullopt) const;
  // Held ids, oldest first.
  std::vector<core::MessageId> held_in_order() const;
  DepositorUsage usage_of(const std::string& depositor) const;
  std::uint64_t total_entries() const { return total_entries_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

  // A redelivery copy went to a neighbour other than the recipient: the
  // frame stays held and may be queued again.
  void custody_handed_on(const core::MessageId& id);
  // A redelivery copy was dropped: its target counts as offered and the
  // frame may be offered to others later.
  void release_custody_redelivery(const core::MessageId& id);

  // Drops every entry and zeroes every counter; returns the ids it held.
  std::vector<core::MessageId> clear();

  CustodyCounters& counters() { return counters_; }
  CustodyStats stats() const;

 private:
  protocol::CustodyConfig config_;
  std::deque<core::MessageId> order_;
  std::unordered_map<core::MessageId, CustodyEntry> entries_;
  std::unordered_map<std::string, DepositorUsage> per_depositor_;
  std::uint64_t total_entries_ = 0;
  std::uint64_t total_bytes_ = 0;
  CustodyCounters counters_;
};

// Adds one, staying at the maximum.
void bump(std::uint64_t& counter);

}  // namespace kestrane::relay
