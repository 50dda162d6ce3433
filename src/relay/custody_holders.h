#pragma once

// The depositor's side of custody: per message it sent, the custodians whose
// receipt says they hold it, each until when. While a hold lasts the hand-off
// gives that neighbour the plain frame instead of asking it again.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/message_id.h"

namespace kestrane::relay {

inline constexpr std::size_t kMaxCustodiansPerMessage = 64;

class CustodyHolders {
 public:
  // Replaces the custodian's hold; a 65th custodian displaces the one whose
  // hold ends first.
  void record(const core::MessageId& id, const std::string& custodian, std::int64_t hold_until_ms);
  std::optional<std::int64_t> hold_until(const core::MessageId& id, const std::string& custodian) const;
  // Forgets holds that ended at or before now, and rows left empty.
  void prune(std::int64_t now_ms);
  void clear() { rows_.clear(); }
  std::size_t size() const { return rows_.size(); }
  std::size_t custodians_of(const core::MessageId& id) const;

 private:
  std::unordered_map<core::MessageId, std::unordered_map<std::string, std::int64_t>> rows_;
};

}  // namespace kestrane::relay
