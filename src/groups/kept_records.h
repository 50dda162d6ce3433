#pragma once

// Records of one protocol-state key type that the groups keep in memory and
// in the store, one per key, in the order each was first kept, within a
// count and a byte bound: past either the oldest go, from memory and from
// the store without waiting (a record left behind is trimmed again at the
// next start). Used under the handle's inner lock.
//
// `Record` writes itself with the place it was kept at (`write(order)`),
// reads itself back from that text (`Record::read`, a KeptRead) and counts
// its own `bytes()`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/json_error.h"
#include "base/log.h"
#include "groups/group_time.h"
#include "persistence/persist_context.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::groups {

// What a stored record reads back as: the record and its place.
template <class Record>
struct KeptRead {
  Record record;
  std::uint64_t order = 0;
};

template <class Record>
class KeptRecords {
 public:
  using Read = KeptRead<Record>;
  struct Limits {
    std::size_t records = 0;
    std::size_t bytes = 0;
  };
  // The log lines of a record the store did not take and of one that does not read.
  struct Texts {
    const char* not_written;
    const char* unreadable;
  };

  KeptRecords(std::string_view key_type, Limits limits, Texts texts)
      : key_type_(key_type), limits_(limits), texts_(texts) {}

  // Keeps `record` under `key` (one kept again keeps its place), written
  // before it returns; false when it could not be written (logged), the
  // record then kept in memory.
  bool keep(const persistence::PersistContext& ctx, const std::string& key, Record record) {
    auto same = records_.find(key);
    Kept kept{std::move(record), same != records_.end() ? same->second.order : next_order_++};
    bool written = false;
    if (ctx.state_store) {
      const std::string text = kept.record.write(kept.order);
      auto stored =
          persistence::persist_protocol_state_record(ctx, *ctx.state_store, key_type_, key, base::as_bytes(text));
      written = stored.has_value();
      if (!stored) KLOG_WARN(kGroupMeshTarget, texts_.not_written, {"msg_id", key}, {"error", stored.error().display()});
    }
    insert(key, std::move(kept));
    trim(&ctx);
    return written;
  }

  const Record* find(std::string_view key) const {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second.record;
  }
  // Runs `change` on the record under `key`, in memory alone.
  template <class F>
  void change(std::string_view key, F&& change) {
    auto it = records_.find(key);
    if (it == records_.end()) return;
    bytes_ -= it->second.record.bytes();
    change(it->second.record);
    bytes_ += it->second.record.bytes();
  }
  void forget(const persistence::PersistContext& ctx, std::string_view key) {
    auto it = records_.find(key);
    if (it == records_.end()) return;
    const std::string gone = it->first;
    erase(it);
    if (ctx.state_store) (void)ctx.state_store->remove_unawaited(key_type_, gone);
  }

  // The keys, oldest first.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [order, key] : by_order_) out.push_back(key);
    return out;
  }
  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }

  // The table as the store holds it; records that do not read are dropped
  // within the budget.
  void restore(const persistence::PersistContext& ctx, persistence::DeleteBudget* budget) {
    records_.clear();
    by_order_.clear();
    bytes_ = 0;
    next_order_ = 0;
    if (!ctx.state_store) return;
    auto listed = ctx.state_store->list_keys(key_type_);
    if (!listed) return;
    for (const std::string& key : *listed) {
      auto loaded = persistence::load_protocol_state_record(ctx, *ctx.state_store, key_type_, key, budget);
      if (!loaded) continue;
      const auto* found = std::get_if<persistence::ReadFound>(&*loaded);
      if (!found) continue;
      base::json::Result<Read> read = Record::read(base::as_chars(found->value));
      if (!read) {
        KLOG_WARN(persistence::kStorageLogTarget, texts_.unreadable, {"msg_id", key}, {"error", read.error().display()});
        if (persistence::DeleteBudget::try_spend(budget)) (void)ctx.state_store->remove(key_type_, key);
        continue;
      }
      if (read->order >= next_order_) next_order_ = read->order + 1;
      insert(key, Kept{std::move(read->record), read->order});
    }
    trim(&ctx);
  }

 private:
  struct Kept {
    Record record;
    std::uint64_t order = 0;
  };
  using Map = std::map<std::string, Kept, std::less<>>;

  void insert(const std::string& key, Kept kept) {
    if (auto same = records_.find(key); same != records_.end()) erase(same);
    // A record's place is its own: two that claim one keep the later read.
    if (auto clash = by_order_.find(kept.order); clash != by_order_.end()) erase(records_.find(clash->second));
    bytes_ += kept.record.bytes();
    by_order_.emplace(kept.order, key);
    records_.emplace(key, std::move(kept));
  }
  void erase(typename Map::iterator it) {
    bytes_ -= it->second.record.bytes();
    by_order_.erase(it->second.order);
    records_.erase(it);
  }
  void trim(const persistence::PersistContext* ctx) {
    while (!by_order_.empty() && (records_.size() > limits_.records || bytes_ > limits_.bytes)) {
      const std::string oldest = by_order_.begin()->second;
      erase(records_.find(oldest));
      if (ctx && ctx->state_store) (void)ctx->state_store->remove_unawaited(key_type_, oldest);
    }
  }

  std::string_view key_type_;
  Limits limits_;
  Texts texts_;
  Map records_;
  std::map<std::uint64_t, std::string> by_order_;
  std::size_t bytes_ = 0;
  std::uint64_t next_order_ = 0;
};

}  // namespace kestrane::groups
