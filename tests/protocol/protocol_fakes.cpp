/*
 * Stands in for the transports, acknowledgement table, retry queue and duplicate filter around a
 * protocol core, and builds a core on top of them. CoreFixture makes one FakeEnv and hands it to
 * the core and to FakeFactory, whose acknowledgement and retry fakes read their time from it. The
 * factory gives ownership of each component away but keeps raw pointers to most of them, so a test
 * can steer a fake through its public fields and read back what it recorded. SessionsStub and
 * RecordingChunkOwner are modules a test can pass to the fixture.
 */
#include "protocol/protocol_fakes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "persistence/read_gate.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol::testing {

// Bytes 6 and 8 carry the UUID version and variant bits. n is stored big-endian, so n = 258 ends
// in 00 00 01 02. Equal numbers give equal ids, which lets a test name a message by its number.
MessageId make_id(std::uint32_t n) {
  base::Uuid::Bytes16 b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[12] = static_cast<std::uint8_t>(n >> 24);
  b[13] = static_cast<std::uint8_t>(n >> 16);
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return MessageId(b);
}

core::UserId user(std::string_view id) { return core::UserId::parse(id).value(); }

core::Message make_message(std::uint32_t n, std::string_view recipient, bool requires_ack) {
  // Shared by all calls and separate from a CoreFixture's env, so moving the fixture's clock has
  // no effect on what build reads here.
  static base::FakeEnv env;
  core::MessageBuilder b(user("alice"), user(recipient), core::AppId::parse("com.example.app").value());
  b.requires_ack(requires_ack);
  core::Message m = std::move(b).build(env);
  // Replaces the id set during build, so that the caller can predict it.
  m.id = make_id(n);
  return m;
}

std::uint8_t FakeNostrControl::queue_lookup(std::string query) {
  lookups.push_back(std::move(query));
  return 0;
}

std::expected<void, TransportError> FakeTransportLink::start() {
  // Counted before the failure check, so refused starts are included. Neither start nor stop
  // touches status_value; the test sets that itself.
  ++starts;
  if (fail_start) return std::unexpected(TransportError(TransportError::Kind::Configuration, "no adapter"));
  return {};
}

std::expected<void, TransportError> FakeTransportLink::stop() {
  ++stops;
  return {};
}

void FakeRouter::record_success(TransportType k) { successes.push_back(k); }
void FakeRouter::record_failure(TransportType k) { failures.push_back(k); }

std::expected<void, ProtocolError> FakeTransportSender::send(const core::Message& m) { return deliver(m, carrier); }

std::expected<void, ProtocolError> FakeTransportSender::send_via(const core::Message& m, TransportType kind) {
  return deliver(m, kind);
}

std::optional<TransportType> FakeTransportSender::direct_link_transport(const std::string& peer) const {
  auto it = direct_links.find(peer);
  if (it == direct_links.end()) return std::nullopt;
  return it->second;
}

// The attempt is recorded before its outcome is known, so link_sends also holds failures. The
// first listed neighbour with this id supplies the returned kind. This path bypasses deliver:
// nothing is added to sent, and on_accepted does not run.
std::expected<TransportType, ProtocolError> FakeTransportSender::send_to_link_peer(const std::string& peer,
                                                                                    const core::Message& m) {
  link_sends.emplace_back(peer, m);
  for (const LinkNeighbor& l : links)
    if (l.peer_id == peer && !failing_links.contains(peer)) return l.kind;
  return std::unexpected(link_unreachable_error(peer, std::nullopt));
}

// Shared by send, which passes carrier, and send_via, which passes the caller's kind. sent and
// sent_via grow together, so the same index in both describes one attempt.
std::expected<void, ProtocolError> FakeTransportSender::deliver(const core::Message& m, TransportType kind) {
  sent.push_back(m);
  sent_via.push_back(kind);
  // Refusal comes after recording: with Ble in refused_kinds, a send over Ble returns an error yet
  // still adds one entry to sent. A refused send leaves the registry's last transport alone.
  if (fail_sends || refused_kinds.contains(kind)) return std::unexpected(ProtocolError(TransportError(TransportError::Kind::SendFailed, "link down")));
  registry_.set_last_transport(kind);
  // Runs after the registry update, so a callback that inspects the registry finds this send
  // already noted.
  if (on_accepted) on_accepted(m, kind);
  return {};
}

std::optional<std::pair<TransportType, core::Message>> FakeTransportSender::receive_next() {
  if (inbound.empty()) return std::nullopt;
  auto next = std::move(inbound.front());
  inbound.pop_front();
  return next;
}

// Ble and WifiDirect reach only a directly linked peer, so they also need a direct_links entry of
// the same kind. With bob linked over Ble, asking for WifiDirect gives false even if that
// transport is available. Other kinds need availability alone.
bool FakeTransportSender::can_answer_via(TransportType kind, const std::string& peer) const {
  auto t = registry_.get_transport(kind);
  if (!t || t->status() != TransportStatus::Available) return false;
  if (kind != TransportType::Ble && kind != TransportType::WifiDirect) return true;
  auto it = direct_links.find(peer);
  return it != direct_links.end() && it->second == kind;
}

std::vector<TransportType> FakeTransportSender::available_carrier_kinds() const {
  std::vector<TransportType> kinds;
  for (TransportType kind : registry_.active_transports()) {
    // These two depend on a link to a particular peer, and no peer is given here.
    if (kind == TransportType::Ble || kind == TransportType::WifiDirect) continue;
    if (registry_.get_transport(kind)->status() == TransportStatus::Available) kinds.push_back(kind);
  }
  return kinds;
}

// Passes the hint through only while its transport is registered and available; otherwise the
// caller gets no hint.
std::optional<TransportType> FakeTransportSender::available_hint(std::optional<TransportType> kind) const {
  if (!kind) return std::nullopt;
  auto t = registry_.get_transport(*kind);
  if (!t || t->status() != TransportStatus::Available) return std::nullopt;
  return kind;
}

std::expected<std::optional<AckEviction>, ReliabilityError> FakeAckTracker::track(const MessageId& id,
                                                                                  std::optional<std::uint64_t>) {
  // Takes precedence over refuse_next and leaves it unspent. Either refusal returns before entries
  // is changed.
  if (refuse_always) return std::unexpected(*refuse_always);
  if (refuse_next) {
    ReliabilityError e = *refuse_next;
    refuse_next.reset();
    return std::unexpected(std::move(e));
  }
  // The integer argument selects the void overload, not this one, so there is no recursion. The
  // per-call timeout is ignored in favour of timeout_ms_.
  track(id, 1);
  std::optional<AckEviction> evicted = evict_next;
  evict_next.reset();
  // The eviction is applied after the new id is stored, so an evict_next naming that same id
  // removes it again.
  if (evicted) entries.erase(evicted->message_id);
  return evicted;
}

// Tracking an id twice overwrites its entry and restarts the deadline. At 1000 ms with a 5000 ms
// timeout, the deadline is 6000.
void FakeAckTracker::track(const MessageId& id, std::uint32_t attempts) {
  const std::int64_t now = monotonic_ms();
  entries[id] = FakeAck{now + static_cast<std::int64_t>(timeout_ms_), attempts, false, now};
}

bool FakeAckTracker::is_pending(const MessageId& id) const { return entries.contains(id); }

// Reports an entry once per send: the timed_out flag suppresses it until mark_resent or a new
// track clears it. Reported entries stay pending. A deadline equal to now counts as passed.
std::vector<TimedOutAck> FakeAckTracker::collect_timeouts() {
  std::vector<TimedOutAck> out;
  const std::int64_t now = monotonic_ms();
  for (auto& [id, e] : entries)
    if (!e.timed_out && e.deadline_ms <= now) {
      e.timed_out = true;
      out.push_back({id, e.deadline_ms, e.attempts});
    }
  return out;
}

void FakeAckTracker::set_attempts(const MessageId& id, std::uint32_t n) {
  if (auto it = entries.find(id); it != entries.end()) it->second.attempts = n;
}

void FakeAckTracker::mark_resent(const MessageId& id) {
  if (auto it = entries.find(id); it != entries.end()) {
    const std::int64_t now = monotonic_ms();
    // The new value is built in full before it is assigned, so the old attempt count is still
    // readable. One attempt becomes two, and clearing timed_out lets the entry expire again.
    it->second = FakeAck{now + static_cast<std::int64_t>(timeout_ms_), it->second.attempts + 1, false, now};
  }
}

void FakeAckTracker::remove(const MessageId& id) { entries.erase(id); }

// Gives the time of the latest send, which mark_resent moves forward, not that of the first. The
// entry is removed, so a repeated acknowledgement gets nullopt.
std::optional<std::int64_t> FakeAckTracker::acknowledge_sent_at(const MessageId& id) {
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  const std::int64_t sent_at = it->second.last_send_ms;
  entries.erase(it);
  return sent_at;
}

// Age is measured from the last send, and entries not yet reported by collect_timeouts are kept.
// At 10000 ms with an age of 4000, flagged entries last sent at 6000 or earlier go.
void FakeAckTracker::purge_timed_out(std::int64_t age_ms) {
  const std::int64_t now = monotonic_ms();
  std::erase_if(entries, [&](const auto& e) { return e.second.timed_out && e.second.last_send_ms <= now - age_ms; });
}

std::optional<std::int64_t> FakeRetrySchedule::schedule_with_backoff(core::Message m, std::uint32_t count) {
  // The cap is applied in floating point, before the cast, so a large count cannot push an
  // uncapped power into the integer. With an initial delay of 1000, a multiplier of 2 and a
  // maximum of 30000, count 3 gives 8000 and count 5 gives 30000, not 32000.
  const double delay = std::min(static_cast<double>(config_.initial_delay_ms) *
                                    std::pow(static_cast<double>(config_.backoff_multiplier), count),
                                static_cast<double>(config_.max_delay_ms));
  return schedule(std::move(m), count, static_cast<std::uint64_t>(delay));
}

// An id already queued is refused with nullopt and leaves scheduled unchanged. The returned time
// is on the wall clock, while due_ns, which decides when the entry can be taken, is on the
// monotonic clock.
std::optional<std::int64_t> FakeRetrySchedule::schedule(core::Message m, std::uint32_t count, std::uint64_t delay_ms) {
  for (const auto& e : entries)
    if (e.id == m.id) return std::nullopt;
  const std::int64_t at = env_.wall_clock_ms() + static_cast<std::int64_t>(delay_ms);
  // Copied first because the braced initialiser below moves m before it would read the id.
  const MessageId id = m.id;
  const std::uint64_t now_ns = env_.monotonic_ns();
  entries.push_back(RetryEntry{std::move(m), id, at, count, now_ns + delay_ms * 1'000'000, now_ns});
  ++scheduled;
  return at;
}

// Takes the entry with the earliest due time, or nothing if even that one lies in the future. On a
// tie, the one stored first wins.
std::optional<RetryEntry> FakeRetrySchedule::take_due() {
  auto best = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.due_ns < b.due_ns;
  });
  if (best == entries.end() || best->due_ns > env_.monotonic_ns()) return std::nullopt;
  RetryEntry e = std::move(*best);
  entries.erase(best);
  return e;
}

std::optional<RetryEntry> FakeRetrySchedule::take_due_if(const std::function<bool(const RetryEntry&)>& wanted) {
  auto best = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->due_ns <= env_.monotonic_ns() && (best == entries.end() || it->due_ns < best->due_ns) && wanted(*it))
      best = it;
  if (best == entries.end()) return std::nullopt;
  RetryEntry e = std::move(*best);
  entries.erase(best);
  return e;
}

RetryStats FakeRetrySchedule::stats() const {
  RetryStats s;
  // Every entry is counted as medium; the fake keeps no priorities apart.
  s.total = s.medium = entries.size();
  return s;
}

bool FakeRetrySchedule::remove(const std::string& id_text) {
  return std::erase_if(entries, [&](const auto& e) { return core::display_message_id(e.id) == id_text; }) != 0;
}

bool FakeRetrySchedule::is_queued(const std::string& id_text) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return core::display_message_id(e.id) == id_text; });
}

// Hands over everything, due or not, in due order with ties in stored order, and leaves the queue
// empty.
std::vector<RetryEntry> FakeRetrySchedule::drain_all() {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.due_ns < b.due_ns; });
  return std::exchange(entries, {});
}

// Forgets nothing; it just counts the calls.
std::size_t FakeDuplicateFilter::expire() {
  ++expiries;
  return 0;
}

// No pointer is kept for the router; tests reach it through FakeTransportSender::fake_router,
// whose cast relies on this type being made here.
std::unique_ptr<RouteScorer> FakeFactory::make_router(const DorsConfig&) { return std::make_unique<FakeRouter>(); }

std::unique_ptr<TransportSender> FakeFactory::make_transport_sender(TransportRegistry& registry) {
  auto m = std::make_unique<FakeTransportSender>(registry);
  // Taken before ownership passes to the caller, so it is valid only while the component lives.
  // Another call replaces it. The three methods below work the same way.
  transports = m.get();
  return m;
}

std::unique_ptr<AckTracker> FakeFactory::make_ack_manager(std::uint64_t timeout, std::uint64_t) {
  auto a = std::make_unique<FakeAckTracker>(env_, timeout);
  acks = a.get();
  return a;
}

std::unique_ptr<RetrySchedule> FakeFactory::make_retry_queue(const RetryConfig& c) {
  auto q = std::make_unique<FakeRetrySchedule>(env_, c);
  retries = q.get();
  return q;
}

std::unique_ptr<DuplicateFilter> FakeFactory::make_deduplicator(const DedupConfig&) {
  auto d = std::make_unique<FakeDuplicateFilter>();
  dedup = d.get();
  return d;
}

EventListener EventLog::listener() {
  // Captures the shared pointers rather than this, so the listener can outlive the EventLog and
  // still has a vector to write to.
  return [events = events, mu = mu](ProtocolEvent e) {
    std::lock_guard l(*mu);
    events->push_back(std::move(e));
  };
}

std::vector<EventKind> EventLog::kinds() const {
  std::vector<EventKind> k;
  for (const auto& e : *events) k.push_back(e.kind());
  return k;
}

std::span<const core::ContentType> RecordingChunkOwner::content_types() const {
  // Static storage keeps the returned span valid after the call.
  static constexpr core::ContentType kRecordedChunkTypes[] = {core::ContentType::FileChunk};
  if (!claims_file_chunk) return {};
  return kRecordedChunkTypes;
}

CoreFixture::CoreFixture(ProtocolConfig config, std::vector<std::shared_ptr<Module>> modules)
    : env(std::make_shared<base::FakeEnv>()), factory(*env) {
  create_core(std::move(config), [&](const std::shared_ptr<base::FakeEnv>&, ModuleContext&) { return modules; });
}

CoreFixture::CoreFixture(ProtocolConfig config, const ModuleMaker& make)
    : env(std::make_shared<base::FakeEnv>()), factory(*env) {
  // Runs before the core exists, so these modules get the clock but no context; a ViewModuleMaker
  // is instead called during creation.
  std::vector<std::shared_ptr<Module>> made = make(env);
  create_core(std::move(config), [&](const std::shared_ptr<base::FakeEnv>&, ModuleContext&) { return made; });
}

CoreFixture::CoreFixture(ProtocolConfig config, const ViewModuleMaker& make)
    : env(std::make_shared<base::FakeEnv>()), factory(*env) {
  create_core(std::move(config), make);
}

// Adds a RelayModule at the front unless one of the supplied modules is already a mesh carrier;
// null entries are skipped in that check. Throws if creation fails, so a constructed fixture has a
// core. The log is attached once create has returned.
void CoreFixture::create_core(ProtocolConfig config, const ViewModuleMaker& make) {
  auto made = ProtocolCore::create(std::move(config), env, factory, [&](ModuleContext& context) {
    std::vector<std::shared_ptr<Module>> modules = make(env, context);
    const bool carried = std::any_of(modules.begin(), modules.end(),
                                     [](const std::shared_ptr<Module>& m) { return m && m->mesh_carrier(); });
    if (!carried) {
      relay_module = std::make_shared<kestrane::relay::RelayModule>(env, context.config(),
                                                                    kestrane::relay::RelayViews::from(context));
      modules.insert(modules.begin(), relay_module);
    }
    return modules;
  });
  if (!made) throw std::runtime_error(made.error().display());
  core = std::move(*made);
  core->owners().events.on_event(log.listener());
}

// Members go in reverse order, log first and then core, while factory and env are still alive. The
// listener's shared pointers keep the recorded events usable until the core lets go of it.
CoreFixture::~CoreFixture() = default;

FakeTransportLink& CoreFixture::add_transport(TransportType kind, TransportStatus s) {
  auto t = std::make_shared<FakeTransportLink>(s);
  // Taken before t is moved away; it stays valid as long as the link is still owned elsewhere.
  FakeTransportLink& ref = *t;
  core->owners().transports.add_transport(kind, std::move(t));
  return ref;
}

void CoreFixture::start() {
  if (auto r = core->start(); !r) throw std::runtime_error(r.error().display());
}

namespace {

constexpr std::array<MarkerClaim, 6> kStubSessionClaims = {{
    {kKeyPackageMarker, Carriage::Plain},
    {kSessionWelcomeMarker, Carriage::Plain},
    {kMlsEncMarker, Carriage::Plain},
    {kEncConfirmMarker, Carriage::Plain},
    {kConfirmProbeMarker, Carriage::Plain},
    {kConfirmAckMarker, Carriage::Plain},
}};

}  // namespace

std::span<const MarkerClaim> SessionsStub::markers() const { return kStubSessionClaims; }

// An encrypted frame goes to the overridable handler, and a NotControl answer from it is turned
// into consumed. kEncConfirmMarker is answered with not_control although markers claims it; the
// remaining markers are consumed.
DispatchOutcome SessionsStub::receive(const Inbound& inbound) {
  if (inbound.marker == kMlsEncMarker) {
    DispatchOutcome o = handle_encrypted_message(inbound);
    if (o.kind == DispatchOutcome::Kind::NotControl) return DispatchOutcome::consumed();
    return o;
  }
  if (inbound.marker == kEncConfirmMarker) return DispatchOutcome::not_control();
  return DispatchOutcome::consumed();
}

// Confirmation retries run even when the Welcome retries fail; the Welcome result is what the
// caller sees.
std::expected<void, ProtocolError> SessionsStub::tick() {
  auto r = process_welcome_retries();
  process_confirmation_retries("process_tick");
  return r;
}

DispatchOutcome SessionsStub::handle_encrypted_message(const Inbound&) {
  return DispatchOutcome::undecryptable();
}

std::expected<std::string, ProtocolError> SessionsStub::seal_for_recipient(const std::string&, std::string_view,
                                                                           bool) {
  return std::unexpected(ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage));
}

// The pending message is discarded, not stored, and the caller gets the same error as from
// seal_for_recipient.
std::expected<MessageId, ProtocolError> SessionsStub::queue_pending_session_message(const std::string&,
                                                                                    core::PendingMessage,
                                                                                    std::string_view, bool) {
  return std::unexpected(ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage));
}

std::expected<void, ProtocolError> SessionsStub::sign_control_message(core::Message&) {
  return std::unexpected(ProtocolError::mls_not_initialized());
}

std::expected<base::Bytes, ProtocolError> SessionsStub::invite_key_package(const std::string& peer) {
  return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::NoKeyPackage, peer));
}

// Probes come before Welcome retries, and only the retries can make the start fail.
std::expected<void, ProtocolError> SessionsStub::start_sessions() {
  probe_unconfirmed_sessions("start");
  return process_welcome_retries();
}

ModuleRestore SessionsStub::restore_sessions(const std::vector<std::string>&,
                                             const std::function<persistence::DeleteBudget()>& next_share) {
  // Draws four shares and discards them, so next_share must be callable that many times even
  // though nothing is restored.
  for (int i = 0; i < 4; ++i) (void)next_share();
  return {{}, {}};
}

}  // namespace kestrane::protocol::testing
