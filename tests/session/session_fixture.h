#pragma once

// One install's session layer over a real MLS manager and in-memory stores,
// with ports that record what the layer asked of the core.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/fake_env.h"
#include "core/message_fixture.h"
#include "mls/mls_manager.h"
#include "peers/attested_capabilities.h"
#include "protocol_api/event/service_events.h"
#include "session/session_manager.h"
#include "testing/memory_stores.h"

namespace kestrane::session::testing {

// A text as the bytes of a message body.
inline base::ByteView text(std::string_view s) { return base::as_bytes(s); }

class FakePorts final : public SessionPorts {
 public:
  std::expected<bool, protocol::ProtocolError> has_mls_session(std::string_view peer) override {
    if (!mls) return false;
    auto has = mls->has_session(peer);
    if (!has) return std::unexpected(protocol::ProtocolError(has.error()));
    return *has;
  }
  void deliver_event(protocol::ProtocolEvent event) override { events.push_back(std::move(event)); }
  std::expected<core::MessageId, protocol::ProtocolError> queue_for_session(std::string_view recipient,
                                                                          core::PendingMessage message,
                                                                          std::string_view source) override {
    return queue.queue(recipient, std::move(message), source);
  }
  void fail_session_queue_on_welcome_exhausted(std::string_view recipient) override {
    queue.report_welcome_retry_exhausted(recipient);
  }
  bool has_session_queues() const override { return !queue.lists().empty(); }
  std::vector<std::string> recipients_awaiting_session() const override {
    std::vector<std::string> waiting;
    for (const auto& [recipient, list] : queue.lists())
      if (!list.empty()) waiting.push_back(recipient);
    return waiting;
  }
  void retire_message(const core::MessageId& id) override { retired.push_back(id); }
  std::expected<void, protocol::ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) override {
    if (!mls) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
    call(*mls);
    return {};
  }
  const std::string& local_user_id() const override { return mls->user_id(); }
  bool is_blocked(std::string_view peer) const override { return blocked.contains(std::string(peer)); }
  void mark_encryption_capable(std::string_view peer) override { capable.insert(std::string(peer)); }
  void record_encryption_used(std::string_view peer) override { encryption_telemetry.emplace_back(peer, "used"); }
  void record_encryption_unavailable(std::string_view peer, bool mls_missing) override {
    encryption_telemetry.emplace_back(peer, mls_missing ? "mls_missing" : "no_session");
  }
  bool control_freshness_proved(std::string_view peer) const override {
    return freshness_proved.contains(std::string(peer));
  }
  std::optional<std::uint64_t> spent_reset_mark(std::string_view peer) const override {
    auto it = reset_marks.find(std::string(peer));
    return it == reset_marks.end() ? std::nullopt : std::optional(it->second);
  }
  void spend_reset_mark(std::string_view peer, std::uint64_t mark) override { reset_marks[std::string(peer)] = mark; }
  void forget_attested_capabilities(std::string_view peer) override { attested.forget(std::string(peer)); }
  void forget_attested_rich(std::string_view peer) override { attested.forget_rich(std::string(peer)); }
  void restore_attested_capabilities(std::string_view peer, const persistence::PeerCapabilities& caps) override {
    attested.restore(std::string(peer), caps, true, true);
  }
  std::expected<void, protocol::ProtocolError> flush_pending_messages(std::string_view peer) override {
    flushed.emplace_back(peer);
    return {};
  }
  void drain_pending_decrypt(std::string_view peer) override { drained.emplace_back(peer); }
  std::expected<core::Message, protocol::ProtocolError> signed_control_message(std::string_view peer,
                                                                               std::string content,
                                                                               core::MessagePriority priority) override {
    if (fail_signing) return std::unexpected(protocol::ProtocolError::internal("signing failed"));
    using namespace core::testing;
    core::Message m = blank_message(base::Uuid::new_v4(*env), user(local_user_id()), user(std::string(peer)), app("chat"));
    m.content = std::move(content);
    m.priority = priority;
    return m;
  }
  bool any_transport_available() override { return carrier; }
  void emit_security_warning_once(std::string_view peer, protocol::SecurityWarningKind kind,
                                  std::string_view text) override {
    if (warned.emplace(std::string(peer), kind).second)
      events.push_back(protocol::event::SecurityWarning{std::string(peer), kind, std::string(text)});
  }
  std::expected<core::Message, protocol::ProtocolError> plain_message(std::string_view peer, std::string content,
                                                                      core::MessagePriority priority) override {
    using namespace core::testing;
    core::Message m = blank_message(base::Uuid::new_v4(*env), user(local_user_id()), user(std::string(peer)), app("chat"));
    m.content = std::move(content);
    m.priority = priority;
    return m;
  }
  std::expected<core::MessageId, protocol::ProtocolError> send_internal_message(
      std::string_view peer, std::string content, core::MessagePriority priority) override {
    auto m = plain_message(peer, std::move(content), priority);
    outbox.push_back(*m);
    if (fail_send) {
      return std::unexpected(protocol::ProtocolError(
          protocol::TransportError(protocol::TransportError::Kind::SendFailed, "link down")));
    }
    sent.push_back(*m);
    return m->id;
  }
  void retire_outbox_messages(std::string_view peer, std::string_view marker) override {
    for (const auto& m : outbox)
      if (m.recipient.as_str() == peer && m.content.starts_with(marker)) retired.push_back(m.id);
  }
  std::expected<bool, protocol::ProtocolError> send_direct(const core::Message& message) override {
    if (!direct_ids.insert(message.id.to_string()).second) return false;
    auto r = send(message);
    if (!r) return std::unexpected(r.error());
    return true;
  }
  void queue_pending_decrypt(std::string_view sender, const core::Message& m,
                             std::optional<core::TransportType>) override {
    pending_decrypt.emplace_back(std::string(sender), m.id);
  }
  std::expected<std::optional<core::TransportType>, protocol::ProtocolError> send(const core::Message& message) override {
    if (fail_send) {
      return std::unexpected(protocol::ProtocolError(
          protocol::TransportError(protocol::TransportError::Kind::SendFailed, "link down")));
    }
    sent.push_back(message);
    return std::optional(core::TransportType::Ble);
  }
  // The sent messages whose content begins with the marker, marker cut off.
  std::vector<std::string> sent_with(std::string_view marker) const {
    std::vector<std::string> out;
    for (const auto& m : sent)
      if (m.content.starts_with(marker)) out.push_back(m.content.substr(marker.size()));
    return out;
  }

  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (const auto* x = e.get<E>()) out.push_back(*x);
    return out;
  }

  mls::MlsManager* mls = nullptr;
  std::vector<protocol::ProtocolEvent> events;
  std::vector<core::MessageId> retired;
  std::set<std::string> blocked, capable, freshness_proved;
  std::map<std::string, std::uint64_t> reset_marks;
  peers::AttestedCapabilities attested;
  std::vector<std::pair<std::string, std::string>> encryption_telemetry;
  std::vector<core::Message> sent;
  // What went the internal-message road, sent or deferred.
  std::vector<core::Message> outbox;
  std::set<std::string> direct_ids;
  std::set<std::pair<std::string, protocol::SecurityWarningKind>> warned;
  std::vector<std::pair<std::string, core::MessageId>> pending_decrypt;
  std::vector<std::string> flushed, drained;
  base::Env* env = nullptr;
  delivery::PendingSessionQueue queue;
  bool fail_send = false, fail_signing = false, carrier = true;
};

struct Node {
  base::FakeEnv env;
  std::shared_ptr<kestrane::testing::MemoryMlsStorage> secure = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  kestrane::testing::MemoryProtocolStateStore state;
  persistence::PersistContext ctx;
  std::unique_ptr<mls::MlsManager> mls;
  FakePorts ports;
  std::unique_ptr<SessionManager> sessions;

  explicit Node(std::uint64_t seed, std::uint64_t pending_lifetime_ms = 3'600'000) : env(1'700'000'000'000, seed) {
    ctx.state_store = &state;
    ctx.secure_store = secure.get();
    ctx.env = &env;
    protocol::RecordKey key{};
    key.fill(static_cast<std::uint8_t>(seed));
    ctx.record_key = key;
    auto created = mls::MlsManager::create(secure, env);
    if (!created) throw std::runtime_error(created.error().display());
    mls = std::move(*created);
    ports.mls = mls.get();
    ports.env = &env;
    ports.queue.set_lifetime_ms(pending_lifetime_ms);
    ports.queue.bind(
        env, [this] { return ctx; }, [this](protocol::ProtocolEvent e) { ports.deliver_event(std::move(e)); });
    sessions = std::make_unique<SessionManager>(ctx, env, ports, pending_lifetime_ms);
  }
  const std::string& id() const { return mls->user_id(); }
  base::Bytes key_package() { return mls->generate_key_package().value().key_package_data; }
  SessionEstablishment& est() { return sessions->establishment(); }
};

// A creates the session from B's key package; B joins from A's Welcome
// through its session layer.
inline mls::WelcomeMessage open_session(Node& a, Node& b) {
  if (!a.sessions->mls_import_key_package(b.id(), b.key_package())) throw std::runtime_error("import");
  auto welcome = a.sessions->mls_create_session(b.id());
  if (!welcome) throw std::runtime_error(welcome.error().display());
  auto joined = b.sessions->mls_join_session(*welcome);
  if (!joined) throw std::runtime_error(joined.error().display());
  return *welcome;
}

}  // namespace kestrane::session::testing
