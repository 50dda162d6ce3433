#pragma once

// Fakes of the protocol core's neighbours: just enough behaviour to drive the
// core through its lifecycle, tick and flushes, with every call recorded.

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "core/message_builder.h"
#include "protocol/config_fixture.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol::testing {

inline MessageId make_id(std::uint32_t n) {
  base::Uuid::Bytes16 b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[12] = static_cast<std::uint8_t>(n >> 24);
  b[13] = static_cast<std::uint8_t>(n >> 16);
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return MessageId(b);
}

inline core::UserId user(std::string_view id) { return core::UserId::parse(id).value(); }

inline core::Message make_message(std::uint32_t n, std::string_view recipient = "bob", bool requires_ack = true) {
  static base::FakeEnv env;
  core::MessageBuilder b(user("alice"), user(recipient), core::AppId::parse("com.example.app").value());
  b.requires_ack(requires_ack);
  core::Message m = std::move(b).build(env);
  m.id = make_id(n);
  return m;
}

class FakeBleControl final : public BleTransportControl {
 public:
  void set_eviction_listener(std::shared_ptr<EvictionListener> l) override { listener = std::move(l); }
  std::shared_ptr<EvictionListener> listener;
};

class FakeNostrControl final : public NostrTransportControl {
 public:
  void set_peer_key(const std::string& peer, const std::string& key) override { keys[peer] = key; }
  void remove_peer_key(const std::string& peer) override { keys.erase(peer); }
  std::uint8_t queue_lookup(std::string query) override {
    lookups.push_back(std::move(query));
    return 0;
  }
  void set_transport_flag(bool on) override { transport_flag = on; }
  void set_cold_contact_enabled(bool on) override { cold_contact = on; }
  void set_username_discovery_enabled(bool on) override { username_discovery = on; }
  std::map<std::string, std::string> keys;
  std::vector<std::string> lookups;
  std::optional<bool> transport_flag, cold_contact, username_discovery;
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(TransportStatus s = TransportStatus::Available) : status_value(s) {}
  TransportStatus status() const override { return status_value; }
  TransportMetrics metrics() const override { return metrics_value; }
  std::expected<void, TransportError> start() override {
    ++starts;
    if (fail_start) return std::unexpected(TransportError(TransportError::Kind::Configuration, "no adapter"));
    return {};
  }
  std::expected<void, TransportError> stop() override {
    ++stops;
    return {};
  }
  BleTransportControl* as_ble() override { return ble.get(); }
  NostrTransportControl* as_nostr() override { return nostr.get(); }

  TransportStatus status_value;
  TransportMetrics metrics_value;
  bool fail_start = false;
  int starts = 0;
  int stops = 0;
  std::unique_ptr<FakeBleControl> ble;
  std::unique_ptr<FakeNostrControl> nostr;
};

class FakeRouter final : public DorsRouter {
 public:
  void record_success(TransportType k) override { successes.push_back(k); }
  void record_failure(TransportType k) override { failures.push_back(k); }
  bool should_escalate_to_wifi() const override { return escalate; }
  std::vector<TransportType> successes, failures;
  bool escalate = false;
};

// Sends succeed over `carrier` unless `fail_sends` is set.
class FakeTransportManager : public TransportManager {
 public:
  explicit FakeTransportManager(std::unique_ptr<DorsRouter> r) : TransportManager(std::move(r)) {}
  std::expected<void, ProtocolError> send(const core::Message& m) override { return deliver(m, carrier); }
  std::expected<void, ProtocolError> send_via(const core::Message& m, TransportType kind) override {
    return deliver(m, kind);
  }
  FakeRouter& fake_router() { return static_cast<FakeRouter&>(router()); }

  TransportType carrier = TransportType::Ble;
  bool fail_sends = false;
  std::vector<core::Message> sent;
  std::vector<std::optional<TransportType>> sent_via;

 private:
  std::expected<void, ProtocolError> deliver(const core::Message& m, TransportType kind) {
    sent.push_back(m);
    sent_via.push_back(kind);
    if (fail_sends)
      return std::unexpected(ProtocolError(TransportError(TransportError::Kind::SendFailed, "link down")));
    set_last_transport(kind);
    return {};
  }
};

struct FakeAck {
  std::int64_t deadline_ms = 0;
  std::uint32_t attempts = 1;
  bool timed_out = false;
  std::int64_t last_send_ms = 0;
};

class FakeAckManager final : public AckManager {
 public:
  FakeAckManager(base::Env& env, std::uint64_t timeout_ms) : env_(env), timeout_ms_(timeout_ms) {}
  void track(const MessageId& id, std::uint32_t attempts = 1) {
    const std::int64_t now = env_.wall_clock_ms();
    entries[id] = FakeAck{now + static_cast<std::int64_t>(timeout_ms_), attempts, false, now};
  }
  bool is_pending(const MessageId& id) const override { return entries.contains(id); }
  std::vector<TimedOutAck> collect_timeouts() override {
    std::vector<TimedOutAck> out;
    const std::int64_t now = env_.wall_clock_ms();
    for (auto& [id, e] : entries)
      if (!e.timed_out && e.deadline_ms <= now) {
        e.timed_out = true;
        out.push_back({id, e.deadline_ms, e.attempts});
      }
    return out;
  }
  void set_attempts(const MessageId& id, std::uint32_t n) override {
    if (auto it = entries.find(id); it != entries.end()) it->second.attempts = n;
  }
  void mark_resent(const MessageId& id) override {
    if (auto it = entries.find(id); it != entries.end()) {
      const std::int64_t now = env_.wall_clock_ms();
      it->second = FakeAck{now + static_cast<std::int64_t>(timeout_ms_), it->second.attempts + 1, false, now};
    }
  }
  std::size_t pending_count() const override { return entries.size(); }
  void remove(const MessageId& id) override { entries.erase(id); }
  void purge_timed_out(std::int64_t age_ms) override {
    const std::int64_t now = env_.wall_clock_ms();
    std::erase_if(entries, [&](const auto& e) { return e.second.timed_out && e.second.last_send_ms <= now - age_ms; });
  }
  std::map<MessageId, FakeAck> entries;

 private:
  base::Env& env_;
  std::uint64_t timeout_ms_;
};

class FakeRetryQueue final : public RetryQueue {
 public:
  FakeRetryQueue(base::Env& env, RetryConfig c) : env_(env), config_(c) {}
  std::optional<std::int64_t> schedule_with_backoff(core::Message m, std::uint32_t count) override {
    for (const auto& e : entries)
      if (e.id == m.id) return std::nullopt;
    const double delay = std::min(static_cast<double>(config_.initial_delay_ms) *
                                      std::pow(static_cast<double>(config_.backoff_multiplier), count),
                                  static_cast<double>(config_.max_delay_ms));
    const std::int64_t at = env_.wall_clock_ms() + static_cast<std::int64_t>(delay);
    const MessageId id = m.id;
    entries.push_back(RetryEntry{std::move(m), id, at, count});
    ++scheduled;
    return at;
  }
  std::optional<RetryEntry> pop_due() override {
    auto best = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.next_retry_at_ms < b.next_retry_at_ms;
    });
    if (best == entries.end() || best->next_retry_at_ms > env_.wall_clock_ms()) return std::nullopt;
    RetryEntry e = std::move(*best);
    entries.erase(best);
    return e;
  }
  RetryStats stats() const override {
    RetryStats s;
    s.by_priority[1] = entries.size();
    return s;
  }
  std::size_t drop_expired() override { return 0; }
  void remove(const std::string& id_text) override {
    std::erase_if(entries, [&](const auto& e) { return core::display_message_id(e.id) == id_text; });
  }
  std::vector<RetryEntry> drain_all() override {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.next_retry_at_ms < b.next_retry_at_ms; });
    return std::exchange(entries, {});
  }
  std::size_t size() const override { return entries.size(); }

  std::vector<RetryEntry> entries;
  int scheduled = 0;

 private:
  base::Env& env_;
  RetryConfig config_;
};

class FakeDeduplicator final : public Deduplicator {
 public:
  DedupStats stats() const override { return {tracked, 0}; }
  std::size_t expire() override {
    ++expiries;
    return 0;
  }
  std::uint64_t tracked = 0;
  int expiries = 0;
};

class FakeSeenCache final : public SeenMessageCache {
 public:
  void expire(std::uint64_t) override { ++expiries; }
  int expiries = 0;
};

class FakeCustodyStore final : public CustodyStore {
 public:
  explicit FakeCustodyStore(std::uint64_t hold) : hold_(hold) {}
  std::uint64_t hold_ms() const override { return hold_; }
  void for_each_held(const std::function<void(const MessageId&, std::int64_t)>& visit) const override {
    for (const auto& [id, at] : held) visit(id, at);
  }
  bool remove(const MessageId& id) override { return held.erase(id) > 0; }
  void count_expired() override { ++expired; }
  std::map<MessageId, std::int64_t> held;
  std::uint64_t expired = 0;

 private:
  std::uint64_t hold_;
};

// Builds the fakes and keeps pointers to them for the test to inspect.
class FakeFactory final : public ComponentFactory {
 public:
  explicit FakeFactory(base::Env& env) : env_(env) {}
  std::unique_ptr<DorsRouter> make_router(const DorsConfig&) override { return std::make_unique<FakeRouter>(); }
  std::unique_ptr<TransportManager> make_transport_manager(std::unique_ptr<DorsRouter> r) override {
    auto m = std::make_unique<FakeTransportManager>(std::move(r));
    transports = m.get();
    return m;
  }
  std::unique_ptr<AckManager> make_ack_manager(std::uint64_t timeout, std::uint64_t) override {
    auto a = std::make_unique<FakeAckManager>(env_, timeout);
    acks = a.get();
    return a;
  }
  std::unique_ptr<RetryQueue> make_retry_queue(const RetryConfig& c) override {
    auto q = std::make_unique<FakeRetryQueue>(env_, c);
    retries = q.get();
    return q;
  }
  std::unique_ptr<Deduplicator> make_deduplicator(const DedupConfig&) override {
    auto d = std::make_unique<FakeDeduplicator>();
    dedup = d.get();
    return d;
  }
  std::unique_ptr<SeenMessageCache> make_seen_cache(std::uint64_t, Duration) override {
    auto s = std::make_unique<FakeSeenCache>();
    seen = s.get();
    return s;
  }
  std::unique_ptr<CustodyStore> make_custody_store(const CustodyConfig& c) override {
    auto s = std::make_unique<FakeCustodyStore>(c.hold_ms);
    custody = s.get();
    return s;
  }

  FakeTransportManager* transports = nullptr;
  FakeAckManager* acks = nullptr;
  FakeRetryQueue* retries = nullptr;
  FakeDeduplicator* dedup = nullptr;
  FakeSeenCache* seen = nullptr;
  FakeCustodyStore* custody = nullptr;

 private:
  base::Env& env_;
};

// A send pipeline that keeps the core's outbox as the real one would for
// messages that need an acknowledgement, and tracks them in the fake table.
class OutboxSendServices : public SendServices {
 public:
  explicit OutboxSendServices(FakeAckManager& acks) : acks_(acks) {}
  std::expected<bool, ProtocolError> register_pending_ack(ProtocolCore&, const core::Message& m) override {
    ++registrations;
    if (fail_registration) return std::unexpected(ProtocolError::internal("ack table unavailable"));
    if (!m.requires_ack || acks_.is_pending(m.id)) return false;
    acks_.track(m.id);
    return true;
  }
  void record_outbox_entry(ProtocolCore& core, const core::Message& m, std::optional<TransportType> t,
                           std::uint32_t attempts) override {
    if (!m.requires_ack) return;
    const std::int64_t now = core.env().wall_clock_ms();
    auto it = core.tables().outbox.find(m.id);
    if (it == core.tables().outbox.end()) it = core.tables().outbox.emplace(m.id, OutboxEntry{m, 0, now, now, t, false}).first;
    OutboxEntry& e = it->second;
    e.last_sent_at_ms = now;
    e.attempt_count = attempts;
    e.last_transport = t;
  }
  std::vector<std::pair<MessageId, std::string>> aborted;
  std::optional<OutboxEntry> abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                              std::string_view reason) override {
    aborted.emplace_back(id, std::string(reason));
    return SendServices::abort_media_transfer_for_message(core, id, reason);
  }
  int registrations = 0;
  bool fail_registration = false;

 private:
  FakeAckManager& acks_;
};

// Records every event a listener receives.
struct EventLog {
  std::shared_ptr<std::vector<ProtocolEvent>> events = std::make_shared<std::vector<ProtocolEvent>>();
  EventListener listener() {
    return [events = events](ProtocolEvent e) { events->push_back(std::move(e)); };
  }
  std::vector<EventKind> kinds() const {
    std::vector<EventKind> k;
    for (const auto& e : *events) k.push_back(e.kind());
    return k;
  }
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& e : *events)
      if (const E* x = e.get<E>()) out.push_back(*x);
    return out;
  }
  void clear() { events->clear(); }
};

// A core built from fakes, with a recording listener.
struct CoreFixture {
  explicit CoreFixture(ProtocolConfig config = valid_config())
      : env(std::make_shared<base::FakeEnv>()), factory(*env) {
    auto made = ProtocolCore::create(std::move(config), env, factory);
    if (!made) throw std::runtime_error(made.error().display());
    core = std::move(*made);
    core->on_event(log.listener());
    send = std::make_shared<OutboxSendServices>(*factory.acks);
    core->services().send = send;
  }
  FakeTransport& add_transport(TransportType kind, TransportStatus s = TransportStatus::Available) {
    auto t = std::make_shared<FakeTransport>(s);
    FakeTransport& ref = *t;
    core->transports().add_transport(kind, std::move(t));
    return ref;
  }
  void start() {
    if (auto r = core->start(); !r) throw std::runtime_error(r.error().display());
  }

  std::shared_ptr<base::FakeEnv> env;
  FakeFactory factory;
  std::unique_ptr<ProtocolCore> core;
  EventLog log;
  std::shared_ptr<OutboxSendServices> send;
};

}  // namespace kestrane::protocol::testing
