/*
 * Keeps, for each message id, a map from custodian to the end of its hold. record adds or
 * refreshes a hold and prune is what drops holds by time. The lookups take no clock, so a hold
 * that has ended is still reported until prune runs.
 */
#include "relay/custody_holders.h"

#include <algorithm>

namespace kestrane::relay {

void CustodyHolders::record(const core::MessageId& id, const std::string& custodian, std::int64_t hold_until_ms) {
  auto& row = rows_[id];
  // A known custodian is refreshed before the cap is tested, so a full row loses nobody. The new
  // end may be earlier than the old one.
  if (auto it = row.find(custodian); it != row.end()) {
    it->second = hold_until_ms;
    return;
  }
  if (row.size() >= kMaxCustodiansPerMessage) {
    auto earliest = std::min_element(row.begin(), row.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    row.erase(earliest);
  }
  row.emplace(custodian, hold_until_ms);
}

std::optional<std::int64_t> CustodyHolders::hold_until(const core::MessageId& id, const std::string& custodian) const {
  auto row = rows_.find(id);
  if (row == rows_.end()) return std::nullopt;
  auto it = row->second.find(custodian);
  if (it == row->second.end()) return std::nullopt;
  return it->second;
}

void CustodyHolders::prune(std::int64_t now_ms) {
  for (auto row = rows_.begin(); row != rows_.end();) {
    std::erase_if(row->second, [&](const auto& c) { return c.second <= now_ms; });
    // erase returns the next row, which keeps the walk valid.
    row = row->second.empty() ? rows_.erase(row) : std::next(row);
  }
}

std::size_t CustodyHolders::custodians_of(const core::MessageId& id) const {
  auto row = rows_.find(id);
  return row == rows_.end() ? 0 : row->second.size();
}

}  // namespace kestrane::relay
