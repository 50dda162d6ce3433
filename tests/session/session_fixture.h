#pragma once

// One install's session layer over the owners a core composes, a real MLS
// manager and in-memory stores.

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
#include "protocol/owner_kit.h"
#include "session/session_manager.h"
#include "session/sessions_module.h"
#include "testing/memory_stores.h"

namespace kestrane::session::testing {

// A text as the bytes of a message body.
inline base::ByteView text(std::string_view s) { return base::as_bytes(s); }

// One install: the sessions module registered in the owners a core
// composes (real send road, peer directory, event road, inbound road) over
// the fake transports, a real MLS manager and in-memory stores, with the
// protocol running. The transports carry what they are given; `sent` holds
// what they accepted.
struct Node {
  explicit Node(std::uint64_t seed, std::uint64_t pending_lifetime_ms = 3'600'000);
  // `earlier`'s install started again: its stores and clock, a new session
  // layer over them (nothing restored but what the layer reads itself).
  static std::unique_ptr<Node> restarted(Node& earlier);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& id() const { return mls->user_id(); }
  base::Bytes key_package() { return mls->generate_key_package().value().key_package_data; }
  SessionEstablishment& est() { return sessions->establishment(); }

  protocol::CoreParts& parts() { return kit->parts; }
  protocol::testing::FakeTransportSender& sender() { return *kit->factory.transports; }
  peers::PeerDirectory& peers() { return kit->parts.peers; }
  delivery::SendRoad& road() { return kit->parts.send_road; }
  delivery::PendingSessionQueue& queue() { return kit->parts.send_road.pending_sessions(); }
  std::vector<protocol::ProtocolEvent>& events() { return *kit->log.events; }
  template <class E>
  std::vector<E> events_of() const {
    return kit->log.of<E>();
  }
  // The accepted messages whose content begins with the marker, marker cut off.
  std::vector<std::string> sent_with(std::string_view marker) const;
  // Every message handed to the transports whose content begins with the
  // marker, accepted or refused, oldest first.
  std::vector<core::Message> attempts_with(std::string_view marker) const;
  // Whether the send road still holds the message for a later attempt.
  bool held(const core::MessageId& id) const { return kit->parts.send_road.has_outbox_entry(id); }
  // A message to the peer as the install builds one.
  std::expected<core::Message, protocol::ProtocolError> plain_message(std::string_view peer, std::string content,
                                                                      core::MessagePriority priority);

  // A message queued for the peer's session; `released` is true once the
  // queue holds nothing for the peer and the message went out.
  core::MessageId wait_for_session(const std::string& peer);
  bool released(const std::string& peer, const core::MessageId& id) const;

  void block(const std::string& peer) { kit->parts.peers.block(peer); }
  // The MLS manager leaves the install (it stays alive for the test).
  void drop_mls() { kit->parts.installation.install_mls(nullptr); }
  // While set, the install cannot build a message (its own id no longer
  // parses), so nothing it would sign or send is made.
  void refuse_building(bool refuse) { kit->parts.messages.set_local_user_id(refuse ? std::string() : id()); }
  // Whether a carrier is available to the install at all.
  void set_carrier(bool available);

  std::shared_ptr<base::FakeEnv> env_share;
  base::FakeEnv& env;
  std::shared_ptr<kestrane::testing::MemoryMlsStorage> secure;
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> state_share;
  kestrane::testing::MemoryProtocolStateStore& state;
  persistence::PersistContext ctx;
  std::shared_ptr<protocol::MlsLock> mls_lock;
  mls::MlsManager* mls = nullptr;
  std::shared_ptr<SessionsModule> module;
  std::unique_ptr<protocol::testing::OwnerKit> kit;
  std::shared_ptr<protocol::testing::FakeTransportLink> carrier;
  SessionManager* sessions = nullptr;
  std::vector<core::Message> sent;
  std::uint64_t seed = 0;
  std::uint64_t pending_lifetime_ms = 0;

 private:
  Node(std::shared_ptr<base::FakeEnv> clock, std::shared_ptr<kestrane::testing::MemoryMlsStorage> mls_store,
       std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> state_store, std::uint64_t seed,
       std::uint64_t pending_lifetime_ms);
};

inline Node::Node(std::uint64_t seed, std::uint64_t pending_lifetime_ms)
    : Node(std::make_shared<base::FakeEnv>(1'700'000'000'000, seed), std::make_shared<kestrane::testing::MemoryMlsStorage>(),
           std::make_shared<kestrane::testing::MemoryProtocolStateStore>(), seed, pending_lifetime_ms) {}

inline std::unique_ptr<Node> Node::restarted(Node& earlier) {
  return std::unique_ptr<Node>(
      new Node(earlier.env_share, earlier.secure, earlier.state_share, earlier.seed, earlier.pending_lifetime_ms));
}

inline Node::Node(std::shared_ptr<base::FakeEnv> clock, std::shared_ptr<kestrane::testing::MemoryMlsStorage> mls_store,
                  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> state_store, std::uint64_t seed,
                  std::uint64_t pending_lifetime_ms)
    : env_share(std::move(clock)),
      env(*env_share),
      secure(std::move(mls_store)),
      state_share(std::move(state_store)),
      state(*state_share),
      seed(seed),
      pending_lifetime_ms(pending_lifetime_ms) {
  protocol::RecordKey key{};
  key.fill(static_cast<std::uint8_t>(seed));
  auto created = mls::MlsManager::create(secure, env);
  if (!created) throw std::runtime_error(created.error().display());
  mls = created->get();
  mls_lock = std::make_shared<protocol::MlsLock>(std::move(*created));

  protocol::ProtocolConfig config = protocol::testing::valid_config();
  config.user_id = mls->user_id();
  config.retry.pending_message_max_lifetime_ms = pending_lifetime_ms;
  kit = std::make_unique<protocol::testing::OwnerKit>(
      env_share, config, [this](protocol::ModuleContext& context) -> std::vector<std::shared_ptr<protocol::Module>> {
        module = std::make_shared<SessionsModule>(context.config(), env, SessionViews::from(context));
        return {module};
      });
  kit->parts.installation.establish(mls->user_id(), secure, state_share);
  kit->parts.installation.set_protocol_state_store(state_share, key);
  kit->parts.installation.install_mls(mls_lock);
  kit->set_run_state(protocol::RunState::Running);
  carrier = std::make_shared<protocol::testing::FakeTransportLink>();
  kit->parts.transports.add_transport(core::TransportType::Ble, carrier);
  sender().on_accepted = [this](const core::Message& m, core::TransportType) { sent.push_back(m); };

  ctx = kit->parts.installation.persist_context_with_secure_store();
  sessions = &module->sessions();
  // The layer's own defaults, not the handle's.
  sessions->set_settings(SessionSettings{.pending_message_max_lifetime_ms = pending_lifetime_ms});
}

inline std::vector<std::string> Node::sent_with(std::string_view marker) const {
  std::vector<std::string> out;
  for (const auto& m : sent)
    if (m.content.starts_with(marker)) out.push_back(m.content.substr(marker.size()));
  return out;
}

inline std::vector<core::Message> Node::attempts_with(std::string_view marker) const {
  std::vector<core::Message> out;
  for (const auto& m : kit->factory.transports->sent)
    if (m.content.starts_with(marker)) out.push_back(m);
  return out;
}

inline std::expected<core::Message, protocol::ProtocolError> Node::plain_message(std::string_view peer,
                                                                                 std::string content,
                                                                                 core::MessagePriority priority) {
  return kit->parts.context.sending().build_message(std::string(peer), std::move(content), priority);
}

inline core::MessageId Node::wait_for_session(const std::string& peer) {
  core::PendingMessage waiting;
  waiting.content = "waiting for " + peer;
  auto id = queue().queue(peer, std::move(waiting), "test");
  if (!id) throw std::runtime_error(id.error().display());
  return *id;
}

inline bool Node::released(const std::string& peer, const core::MessageId& id) const {
  const auto& lists = kit->parts.send_road.pending_sessions().lists();
  if (auto it = lists.find(peer); it != lists.end() && !it->second.empty()) return false;
  for (const core::Message& m : sent)
    if (m.id == id && m.recipient.as_str() == peer) return true;
  return false;
}

inline void Node::set_carrier(bool available) {
  carrier->status_value = available ? protocol::TransportStatus::Available : protocol::TransportStatus::Unavailable;
}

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
