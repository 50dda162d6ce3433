/*
 * Implements the storage interface over an ordered map in memory, keyed by the pair of label and
 * key, and leaves its counters and records open to the test that owns it. Storing under a pair
 * that already exists replaces the value. Loads return a copy, so a caller's result does not
 * change with later stores.
 */
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rfc9420/storage.h"

namespace rfc9420::testing {

// A StorageProvider over a map, counting calls.
class MemoryStorage final : public StorageProvider {
 public:
  Result<void> store(std::string_view label, std::string_view key, ByteView value) override {
    ++stores;
    records_[{std::string(label), std::string(key)}] = Bytes(value.begin(), value.end());
    return {};
  }
  Result<std::optional<Bytes>> load(std::string_view label, std::string_view key) override {
    ++loads;
    auto it = records_.find({std::string(label), std::string(key)});
    // A missing record is a successful result holding an empty optional, so callers can tell it
    // from a storage error.
    if (it == records_.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>{it->second};
  }
  Result<void> remove(std::string_view label, std::string_view key) override {
    // Logged even when no such record exists.
    removed.emplace_back(label);
    records_.erase({std::string(label), std::string(key)});
    return {};
  }
  std::size_t count(std::string_view label) const {
    std::size_t n = 0;
    for (const auto& [k, v] : records_) n += k.first == label;
    return n;
  }
  std::map<std::pair<std::string, std::string>, Bytes>& records() { return records_; }
  int loads = 0;
  int stores = 0;
  std::vector<std::string> removed;  // labels, in the order removed

 private:
  std::map<std::pair<std::string, std::string>, Bytes> records_;
};

}  // namespace rfc9420::testing
