#include "ffi/handle_components.h"

#include "protocol/transport/transport_manager.h"

namespace kestrane::ffi {
namespace {

using namespace protocol;  // NOLINT(google-build-using-namespace)

class NoRouter final : public DorsRouter {
 public:
  void record_success(core::TransportType) override {}
  void record_failure(core::TransportType) override {}
  bool should_escalate_to_wifi() const override { return false; }
};

// No transport subsystem is built in: every send finds no transport.
class NoTransportManager final : public TransportManager {
 public:
  using TransportManager::TransportManager;
  std::expected<void, ProtocolError> send(const core::Message&) override { return refuse(); }
  std::expected<void, ProtocolError> send_via(const core::Message&, TransportType) override { return refuse(); }

 private:
  static std::expected<void, ProtocolError> refuse() {
    return std::unexpected(ProtocolError(TransportError(TransportError::Kind::NotAvailable, "no transport is built in")));
  }
};

class NoAcks final : public AckManager {
 public:
  bool is_pending(const MessageId&) const override { return false; }
  std::vector<TimedOutAck> collect_timeouts() override { return {}; }
  void set_attempts(const MessageId&, std::uint32_t) override {}
  void mark_resent(const MessageId&) override {}
  std::size_t pending_count() const override { return 0; }
  void remove(const MessageId&) override {}
  void purge_timed_out(std::int64_t) override {}
};

class NoRetries final : public RetryQueue {
 public:
  std::optional<std::int64_t> schedule_with_backoff(core::Message, std::uint32_t) override { return std::nullopt; }
  std::optional<RetryEntry> pop_due() override { return std::nullopt; }
  RetryStats stats() const override { return {}; }
  std::size_t drop_expired() override { return 0; }
  bool remove(const std::string&) override { return false; }
  std::vector<RetryEntry> drain_all() override { return {}; }
  std::size_t size() const override { return 0; }
};

class NoDedup final : public Deduplicator {
 public:
  DedupStats stats() const override { return {}; }
  std::size_t expire() override { return 0; }
};

class NoSeenCache final : public SeenMessageCache {
 public:
  void expire(std::uint64_t) override {}
};

class NoCustody final : public CustodyStore {
 public:
  explicit NoCustody(std::uint64_t hold_ms) : hold_ms_(hold_ms) {}
  std::uint64_t hold_ms() const override { return hold_ms_; }
  void for_each_held(const std::function<void(const MessageId&, std::int64_t)>&) const override {}
  bool remove(const MessageId&) override { return false; }
  void count_expired() override {}

 private:
  std::uint64_t hold_ms_;
};

}  // namespace

std::unique_ptr<DorsRouter> HandleComponentFactory::make_router(const DorsConfig&) {
  return std::make_unique<NoRouter>();
}
std::unique_ptr<TransportManager> HandleComponentFactory::make_transport_manager(std::unique_ptr<DorsRouter> router) {
  return std::make_unique<NoTransportManager>(std::move(router));
}
std::unique_ptr<AckManager> HandleComponentFactory::make_ack_manager(std::uint64_t, std::uint64_t) {
  return std::make_unique<NoAcks>();
}
std::unique_ptr<RetryQueue> HandleComponentFactory::make_retry_queue(const RetryConfig&) {
  return std::make_unique<NoRetries>();
}
std::unique_ptr<Deduplicator> HandleComponentFactory::make_deduplicator(const DedupConfig&) {
  return std::make_unique<NoDedup>();
}
std::unique_ptr<SeenMessageCache> HandleComponentFactory::make_seen_cache(std::uint64_t, Duration) {
  return std::make_unique<NoSeenCache>();
}
std::unique_ptr<CustodyStore> HandleComponentFactory::make_custody_store(const CustodyConfig& config) {
  return std::make_unique<NoCustody>(config.hold_ms);
}

}  // namespace kestrane::ffi
