#pragma once

// Fakes of the protocol core's neighbours: just enough behaviour to drive the
// core through its lifecycle, tick and flushes, with every call recorded.

// The member functions live in protocol_fakes.cpp, compiled once for every
// test file and the benchmark.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "core/message_builder.h"
#include "protocol_api/config_fixture.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "relay/relay_module.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol::testing {

// A version-4 id whose last four bytes are n.
MessageId make_id(std::uint32_t n);
core::UserId user(std::string_view id);
// A message from alice, with make_id(n) as its id.
core::Message make_message(std::uint32_t n, std::string_view recipient = "bob", bool requires_ack = true);

class FakeBleControl final : public BleTransportControl {
 public:
  void set_eviction_listener(std::shared_ptr<EvictionListener> l) override { listener = std::move(l); }
  std::shared_ptr<EvictionListener> listener;
};

class FakeNostrControl final : public NostrTransportControl {
 public:
  void set_peer_key(const std::string& peer, const std::string& key) override { keys[peer] = key; }
  void remove_peer_key(const std::string& peer) override { keys.erase(peer); }
  std::string public_key_hex() const override { return public_key; }
  std::uint8_t queue_lookup(std::string query) override;
  void set_transport_flag(bool on) override { transport_flag = on; }
  void set_cold_contact_enabled(bool on) override { cold_contact = on; }
  void set_username_discovery_enabled(bool on) override { username_discovery = on; }
  std::map<std::string, std::string> keys;
  std::string public_key = std::string(64, 'e');
  std::vector<std::string> lookups;
  std::optional<bool> transport_flag, cold_contact, username_discovery;
};

class FakeTransportLink final : public TransportLink {
 public:
  explicit FakeTransportLink(TransportStatus s = TransportStatus::Available) : status_value(s) {}
  TransportStatus status() const override { return status_value; }
  TransportMetrics metrics() const override { return metrics_value; }
  std::expected<void, TransportError> start() override;
  std::expected<void, TransportError> stop() override;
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

class FakeRouter final : public RouteScorer {
 public:
  void record_success(TransportType k) override;
  void record_failure(TransportType k) override;
  bool should_escalate_to_wifi() const override { return escalate; }
  DorsConfig dors_config() const override { return config; }
  void update_dors_config(const DorsConfig& c) override { config = c; }
  std::vector<TransportType> successes, failures;
  DorsConfig config;
  bool escalate = false;
};

// Sends succeed over `carrier` unless `fail_sends` is set.
class FakeTransportSender final : public TransportSender {
 public:
  explicit FakeTransportSender(TransportRegistry& registry) : registry_(registry) {}
  std::expected<void, ProtocolError> send(const core::Message& m) override;
  std::expected<void, ProtocolError> send_via(const core::Message& m, TransportType kind) override;
  std::optional<TransportType> direct_link_transport(const std::string& peer) const override;
  std::vector<LinkNeighbor> mesh_link_peers() const override { return links; }
  // Succeeds for a listed link peer not in `failing_links`.
  std::expected<TransportType, ProtocolError> send_to_link_peer(const std::string& peer,
                                                                const core::Message& m) override;
  std::optional<std::pair<TransportType, core::Message>> receive_next() override;
  bool can_answer_via(TransportType kind, const std::string& peer) const override;
  std::vector<TransportType> available_carrier_kinds() const override;
  std::optional<TransportType> available_hint(std::optional<TransportType> kind) const override;
  std::vector<std::string> mesh_link_peer_ids() const override { return mesh_peers; }
  void set_wire_v1_peer(const std::string& peer, bool supported) override {
    if (supported) wire_peers.insert(peer); else wire_peers.erase(peer);
  }
  FakeRouter& fake_router() { return static_cast<FakeRouter&>(registry_.router()); }
  TransportRegistry& registry() { return registry_; }
  void set_power_state(std::uint8_t level, bool charging) { registry_.set_power_state(level, charging); }

  TransportType carrier = TransportType::Ble;
  bool fail_sends = false;
  std::set<TransportType> refused_kinds;
  std::map<std::string, TransportType> direct_links;
  std::vector<std::string> mesh_peers;
  std::set<std::string> wire_peers;
  std::vector<core::Message> sent;
  std::vector<std::optional<TransportType>> sent_via;
  std::vector<LinkNeighbor> links;
  std::set<std::string> failing_links;
  std::vector<std::pair<std::string, core::Message>> link_sends;
  // Messages the transports hold for receive_next, oldest first.
  std::deque<std::pair<TransportType, core::Message>> inbound;
  // Called with each frame a transport accepted (an in-memory link to a peer).
  std::function<void(const core::Message&, TransportType)> on_accepted;

 private:
  std::expected<void, ProtocolError> deliver(const core::Message& m, TransportType kind);
  TransportRegistry& registry_;
};

// Times on the monotonic clock, in ms, as the real table keeps them.
struct FakeAck {
  std::int64_t deadline_ms = 0;
  std::uint32_t attempts = 1;
  bool timed_out = false;
  std::int64_t last_send_ms = 0;
};

class FakeAckTracker final : public AckTracker {
 public:
  FakeAckTracker(base::Env& env, std::uint64_t timeout_ms) : env_(env), timeout_ms_(timeout_ms) {}
  void track(const MessageId& id, std::uint32_t attempts = 1);
  std::expected<std::optional<AckEviction>, ReliabilityError> track(const MessageId& id,
                                                                    std::optional<std::uint64_t>) override;
  // What the next track call answers, once.
  std::optional<ReliabilityError> refuse_next;
  std::optional<AckEviction> evict_next;
  // What every track call answers while set.
  std::optional<ReliabilityError> refuse_always;
  bool is_pending(const MessageId& id) const override;
  std::vector<TimedOutAck> collect_timeouts() override;
  void set_attempts(const MessageId& id, std::uint32_t n) override;
  void reconfigure(std::uint64_t timeout_ms, std::uint64_t) override { timeout_ms_ = timeout_ms; }
  void mark_resent(const MessageId& id) override;
  std::size_t pending_count() const override { return entries.size(); }
  void remove(const MessageId& id) override;
  std::optional<std::int64_t> acknowledge_sent_at(const MessageId& id) override;
  void purge_timed_out(std::int64_t age_ms) override;
  std::map<MessageId, FakeAck> entries;

 private:
  std::int64_t monotonic_ms() const { return static_cast<std::int64_t>(env_.monotonic_ms()); }
  base::Env& env_;
  std::uint64_t timeout_ms_;
};

class FakeRetrySchedule final : public RetrySchedule {
 public:
  FakeRetrySchedule(base::Env& env, RetryConfig c) : env_(env), config_(c) {}
  std::optional<std::int64_t> schedule_with_backoff(core::Message m, std::uint32_t count) override;
  std::optional<std::int64_t> schedule(core::Message m, std::uint32_t count, std::uint64_t delay_ms) override;
  std::optional<RetryEntry> take_due() override;
  std::optional<RetryEntry> take_due_if(const std::function<bool(const RetryEntry&)>& wanted) override;
  RetryStats stats() const override;
  std::size_t purge_expired() override { return 0; }
  bool remove(const std::string& id_text) override;
  bool is_queued(const std::string& id_text) const override;
  std::vector<RetryEntry> drain_all() override;
  std::size_t size() const override { return entries.size(); }
  void reconfigure(const RetryConfig& c) override { config_ = c; }
  const RetryConfig& config() const { return config_; }

  std::vector<RetryEntry> entries;
  int scheduled = 0;

 private:
  base::Env& env_;
  RetryConfig config_;
};

class FakeDuplicateFilter final : public DuplicateFilter {
 public:
  DedupStats stats() const override { return {std::nullopt, tracked, tracked}; }
  std::size_t expire() override;
  bool contains(std::string_view id) const override {
    return outbound.contains(std::string(id)) || inbound.contains(std::string(id));
  }
  bool check_and_record_outbound(std::string_view id) override { return outbound.insert(std::string(id)).second; }
  void reconfigure(const DedupConfig& c) override { config = c; }
  bool check_and_record_inbound(std::string_view id) override { return inbound.insert(std::string(id)).second; }
  bool refresh_if_seen(std::string_view id) override { return contains(id); }
  bool forget(std::string_view id) override {
    return outbound.erase(std::string(id)) + inbound.erase(std::string(id)) > 0;
  }
  std::set<std::string> outbound;
  std::set<std::string> inbound;
  std::optional<DedupConfig> config;
  std::uint64_t tracked = 0;
  int expiries = 0;
};

// Builds the fakes and keeps pointers to them for the test to inspect.
class FakeFactory final : public ComponentFactory {
 public:
  explicit FakeFactory(base::Env& env) : env_(env) {}
  std::unique_ptr<RouteScorer> make_router(const DorsConfig&) override;
  std::unique_ptr<TransportSender> make_transport_sender(TransportRegistry& registry) override;
  std::unique_ptr<AckTracker> make_ack_manager(std::uint64_t timeout, std::uint64_t) override;
  std::unique_ptr<RetrySchedule> make_retry_queue(const RetryConfig& c) override;
  std::unique_ptr<DuplicateFilter> make_deduplicator(const DedupConfig&) override;

  FakeTransportSender* transports = nullptr;
  FakeAckTracker* acks = nullptr;
  FakeRetrySchedule* retries = nullptr;
  FakeDuplicateFilter* dedup = nullptr;

 private:
  base::Env& env_;
};

// Claims file_chunk and records what the send road tells the owner of chunk
// messages; `on_retry` runs when a chunk message is due for retry.
class RecordingChunkOwner final : public Module, public ChunkMessageOwner {
 public:
  std::vector<std::pair<MessageId, std::string>> retired;
  std::function<void()> on_retry;
  bool claims_file_chunk = true;  // false: offers the port without owning the type

  std::string_view name() const override { return "recording_chunk_owner"; }
  std::span<const core::ContentType> content_types() const override;
  DispatchOutcome receive(const Inbound&) override { return DispatchOutcome::consumed(); }
  ChunkMessageOwner* chunk_message_owner() override { return this; }
  bool chunk_acknowledged(const MessageId&) override { return false; }
  void chunk_retired(const MessageId& id, std::string_view reason) override {
    retired.emplace_back(id, std::string(reason));
  }
  std::optional<TransportType> chunk_transport(const MessageId&) const override { return std::nullopt; }
  std::optional<std::string> chunk_file_id(const MessageId&) const override { return std::nullopt; }
  std::optional<core::Message> chunk_for_retry(const MessageId&) override {
    if (on_retry) on_retry();
    return std::nullopt;
  }
  bool transfer_live(std::string_view) const override { return false; }
};

// A stand-in for the sessions module: it claims the session markers and
// answers as a node where no session can be had (nothing seals, nothing is
// confirmed, every key-package, Welcome and confirmation frame is taken and
// dropped, a sealed message stays unopened). Tests override what they need.
class SessionsStub : public Module, public Sealer {
 public:
  std::string_view name() const override { return "sessions"; }
  std::span<const MarkerClaim> markers() const override;
  DispatchOutcome receive(const Inbound& inbound) override;
  std::expected<void, ProtocolError> tick() override;
  Sealer* sealer() override { return this; }

  // What receive and tick hand on.
  virtual DispatchOutcome handle_encrypted_message(const Inbound& inbound);
  virtual std::expected<void, ProtocolError> process_welcome_retries() { return {}; }

  std::expected<std::string, ProtocolError> seal_for_recipient(const std::string&, std::string_view, bool) override;
  std::expected<MessageId, ProtocolError> queue_pending_session_message(const std::string&, core::PendingMessage,
                                                                        std::string_view, bool) override;
  std::expected<void, ProtocolError> sign_control_message(core::Message&) override;
  std::expected<bool, ProtocolError> clear_stale_session_state(const std::string&) override { return false; }
  bool session_confirmed(const std::string&) override { return false; }
  bool pending_session_aborted(const std::string&) override { return false; }
  std::uint64_t sealing_session(const std::string&) override { return 0; }
  void confirm_session_by_proof(const std::string&, std::string_view) override {}
  void recover_session_after_desync(const std::string&) override {}
  void tell_unopened_frame(event::MessageDecryptionFailed, event::UnopenedRoad) override {}
  void warn_of_frame(event::SecurityWarning) override {}
  bool takes_rich_payloads(const std::string&) override { return false; }
  bool advertises_custody_receipts(const std::string&) override { return false; }
  bool announces_data_version(const std::string&, std::uint8_t) override { return false; }
  bool signs_acknowledgements(const std::string&) override { return false; }
  void host_chose_peer(const std::string&) override {}
  bool chosen_by_host(const std::string&) override { return false; }
  std::expected<base::Bytes, ProtocolError> invite_key_package(const std::string& peer) override;
  void invite_key_package_used(const std::string&) override {}
  std::expected<void, ProtocolError> send_fresh_key_package(const std::string&) override { return {}; }
  void send_backfill_key_packages(const std::vector<std::string>&) override {}
  void forget_key_package_sent(const std::string&) override {}
  std::optional<std::string> welcome_peer_for_message(const std::string&) override { return std::nullopt; }
  std::expected<void, ProtocolError> confirm_welcome_sent(const std::string&) override { return {}; }
  std::expected<void, ProtocolError> record_welcome_unreachable(const std::string&, const std::string&,
                                                                bool) override {
    return {};
  }
  std::expected<void, ProtocolError> record_welcome_send_failure(const std::string&,
                                                                 std::optional<std::string>) override {
    return {};
  }
  bool settle_session_control_verdict(const MessageId&, std::optional<TransportType>) override { return false; }
  void back_off_session_retry(const std::string&) override {}
  std::expected<void, ProtocolError> start_sessions() override;
  void process_confirmation_retries(std::string_view) override {}
  ModuleRestore restore_sessions(const std::vector<std::string>& session_peers,
                                 const std::function<persistence::DeleteBudget()>& next_share) override;
  // What a start asks of the sessions, in order.
  virtual void probe_unconfirmed_sessions(std::string_view) {}
};

// Records every event a listener receives.
struct EventLog {
  std::shared_ptr<std::vector<ProtocolEvent>> events = std::make_shared<std::vector<ProtocolEvent>>();
  // Threads deliver their own events, so the listener may run on two at once.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  EventListener listener();
  std::vector<EventKind> kinds() const;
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
  explicit CoreFixture(ProtocolConfig config = valid_config(), std::vector<std::shared_ptr<Module>> modules = {});
  // Modules that run on the core's clock, built over the fixture's Env before the core.
  using ModuleMaker = std::function<std::vector<std::shared_ptr<Module>>(const std::shared_ptr<base::FakeEnv>&)>;
  CoreFixture(ProtocolConfig config, const ModuleMaker& make);
  // Modules that also take views of the core's context, made once its owners exist.
  using ViewModuleMaker =
      std::function<std::vector<std::shared_ptr<Module>>(const std::shared_ptr<base::FakeEnv>&, ModuleContext&)>;
  CoreFixture(ProtocolConfig config, const ViewModuleMaker& make);
  ~CoreFixture();
  FakeTransportLink& add_transport(TransportType kind, TransportStatus s = TransportStatus::Available);
  void start();

  std::shared_ptr<base::FakeEnv> env;
  FakeFactory factory;
  // Registered first, as the handle's composer does, unless the test brings
  // a module that carries frames for others itself (then null).
  std::shared_ptr<kestrane::relay::RelayModule> relay_module;
  std::unique_ptr<ProtocolCore> core;
  EventLog log;

 private:
  void create_core(ProtocolConfig config, const ViewModuleMaker& make);
};

}  // namespace kestrane::protocol::testing
