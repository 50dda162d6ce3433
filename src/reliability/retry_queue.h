#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "core/message.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::reliability {

// A message waiting to be sent again, and the queue's figures.
using protocol::RetryEntry;
using protocol::RetryStats;

// Messages to resend, handed back earliest due first (the higher priority
// first at equal times), at most one entry per message id. Delays grow by the
// backoff multiplier per attempt up to the configured ceiling.
//
// The heap is indexed by message id, so removal by id is logarithmic, and a
// second ordered index by scheduling time lets the lifetime purge stop at the
// first entry young enough to stay.
class RetryQueue final : public protocol::RetrySchedule {
 public:
  RetryQueue(std::shared_ptr<base::Env> env, protocol::RetryConfig config);

  // The delay for an attempt: initial × multiplier^count, capped at the maximum.
  static std::uint64_t backoff_delay_ms(const protocol::RetryConfig& config, std::uint32_t retry_count);

  // Queues a copy; returns its due time on the wall clock, or nothing when
  // the id is queued already.
  std::optional<std::int64_t> schedule(core::Message message, std::uint32_t retry_count,
                                       std::uint64_t delay_ms) override;
  std::optional<std::int64_t> schedule_with_backoff(core::Message message, std::uint32_t retry_count) override;

  // The top entry, taken out, when it is due.
  std::optional<RetryEntry> take_due() override;
  // Walks the due part of the heap only, in time linear in its size.
  std::optional<RetryEntry> take_due_if(const std::function<bool(const RetryEntry&)>& wanted) override;
  // Takes out the entry of the id (hyphenated lower-case text); true when there was one.
  bool remove(const std::string& message_id_text) override;
  // Drops entries scheduled at least the outbox lifetime ago; returns how many.
  std::size_t purge_expired() override;
  // Every entry, in retry order; the queue is empty afterwards.
  std::vector<RetryEntry> drain_all() override;

  RetryStats stats() const override;
  std::size_t size() const override { return heap_.size(); }
  bool is_queued(const std::string& message_id_text) const override { return by_id_.contains(message_id_text); }
  const protocol::RetryConfig& config() const { return config_; }
  void reconfigure(const protocol::RetryConfig& config) override { config_ = config; }

 private:
  // Entries live in stable slots; the heap orders small nodes that point at
  // them, so sifting moves a few words and no message.
  struct RetrySlot {
    std::optional<RetryEntry> entry;  // empty while the slot is free
    std::string id;
    std::uint64_t order = 0;
  };
  struct HeapNode {
    std::uint64_t due_ns;
    std::uint8_t priority;
    std::uint64_t order;
    std::uint32_t slot;
  };

  static bool before(const HeapNode& a, const HeapNode& b);
  void place(std::size_t i, const HeapNode& node);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  // Takes the slot's entry out of every index and frees the slot.
  RetryEntry take_slot(std::uint32_t slot);

  std::shared_ptr<base::Env> env_;
  protocol::RetryConfig config_;
  std::uint64_t next_order_ = 0;
  std::vector<RetrySlot> slots_;
  std::vector<std::uint32_t> heap_pos_;  // by slot; kept apart so sifting stays in cache
  std::vector<std::uint32_t> free_slots_;
  std::vector<HeapNode> heap_;
  std::unordered_map<std::string, std::uint32_t> by_id_;  // the queued ids
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> by_scheduled_;
  // The heap positions take_due_if has still to visit; kept to spare an
  // allocation a call.
  std::vector<std::size_t> due_walk_;
};

}  // namespace kestrane::reliability
