#pragma once

// The seen set's changes between two writes of its whole record, stored as
// records of their own beside it, so that a write costs what changed rather
// than the whole set: the ids recorded since (newest first, as the whole
// record has them) and the ids forgotten since. Their key id names the whole
// record they follow, "changes-<base>-<n>": <base> is a digest of that
// record's entries, so a newer whole record leaves the changes of an older
// one without effect even where a power loss kept them; <n> orders them.
//
// The form: {"version":1,"entries":[{"id":…,"seen_at_ms":…},…],"forgotten":[…]}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "persistence/single_value_records.h"

namespace kestrane::protocol {

struct SeenSetChanges {
  std::vector<persistence::DedupSeenEntry> entries;
  std::vector<std::string> forgotten;
};

std::string seen_set_changes_json(const SeenSetChanges& changes);
base::json::Result<SeenSetChanges> read_seen_set_changes(std::string_view text);

// The entries in the order the whole record stores them: newest first, ties
// by id, at most 5000.
void order_as_whole_record(std::vector<persistence::DedupSeenEntry>& entries);
// 16 hex digits over entries so ordered.
std::string seen_set_digest(const std::vector<persistence::DedupSeenEntry>& entries);

std::string seen_set_change_key(std::string_view base, std::uint64_t n);
// The change's number when `key_id` is a change of the whole record `base`.
std::optional<std::uint64_t> seen_set_change_number(std::string_view key_id, std::string_view base);

}  // namespace kestrane::protocol
