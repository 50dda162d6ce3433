/*
 * Tests how modules plug into the core, from the registry alone up to a running core. A module
 * claims markers and content types when it is added; incoming content is routed by the marker it
 * begins with, and the outcome the module returns decides whether the message is acknowledged,
 * opened and routed once more, or shown to the host. Scripted modules write what they are asked to
 * do into a shared journal, so a test checks order and content by comparing strings. Claims have
 * to be in place before the module is added.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/base64.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "protocol/control_signing.h"
#include "protocol/module_context.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/event/message_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

// A module that claims what it is given and writes down every call.
struct ScriptedModule final : Module {
  // The journal is borrowed and shared between modules, so their calls appear in one sequence; it
  // has to outlive them.
  ScriptedModule(std::string name, std::vector<MarkerClaim> claims, std::vector<std::string>* journal)
      : name_(std::move(name)), claims_(std::move(claims)), journal_(journal) {}

  std::string_view name() const override { return name_; }
  std::span<const MarkerClaim> markers() const override { return claims_; }
  std::span<const core::ContentType> content_types() const override { return types; }
  // Sealed and signed are written as suffixes, so an expected entry without them also asserts that
  // the flag was off. The outcome is whatever the test last put in answer.
  DispatchOutcome receive(const Inbound& in) override {
    journal_->push_back(name_ + " receive " + std::string(in.marker) + "|" + std::string(in.body) +
                        (in.sealed ? " sealed" : "") + (in.is_signed ? " signed" : ""));
    return answer;
  }
  std::expected<void, ProtocolError> tick() override {
    journal_->push_back(name_ + " tick");
    if (tick_fails) return std::unexpected(ProtocolError::internal(name_ + " tick failed"));
    return {};
  }
  // The rollback captures the journal pointer and a copy of the name, not this, so it doesn't
  // depend on the module.
  ModuleRestore restore(persistence::DeleteBudget&) override {
    journal_->push_back(name_ + " restore as " + (peer_facts ? peer_facts->local_user_id() : std::string()));
    std::vector<std::string>* journal = journal_;
    std::string name = name_;
    ModuleRestore out{[journal, name] { journal->push_back(name + " rollback"); }, {}};
    // A failing restore still hands back its rollback, so the core can undo the module that failed
    // along with those before it.
    if (restore_fails) out.result = std::unexpected(ProtocolError::internal(name_ + " restore failed"));
    return out;
  }
  void peer_edge(PeerEdge edge, const std::string& peer) override {
    // Indexed by the numeric value of PeerEdge, so the names must follow the order of its
    // enumerators and grow with them.
    static constexpr std::array<const char*, 5> kEdgeNames = {"discovered", "lost", "blocked", "unblocked",
                                                              "confirmed"};
    journal_->push_back(name_ + " " + kEdgeNames[static_cast<std::size_t>(edge)] + " " + peer);
  }

  std::string name_;
  std::vector<MarkerClaim> claims_;
  // Handed out as a span and claimed when the module is added, so a test fills it before that.
  std::vector<core::ContentType> types;
  std::vector<std::string>* journal_;
  DispatchOutcome answer = DispatchOutcome::consumed();
  bool tick_fails = false;
  bool restore_fails = false;
  // Given when the module is made over the core's views.
  const PeerFactsView* peer_facts = nullptr;
};

std::shared_ptr<ScriptedModule> scripted(std::string name, std::vector<MarkerClaim> claims,
                                         std::vector<std::string>* journal) {
  return std::make_shared<ScriptedModule>(std::move(name), std::move(claims), journal);
}

TEST(ModuleRegistry, ClaimsAreReservedAndTakenOnce) {
  std::vector<std::string> journal;
  struct Case {
    const char* what;
    std::vector<MarkerClaim> claims;
    std::vector<core::ContentType> types;
    bool accepted;
  };
  // Each row adds a second module beside one that holds __SVC_REQ__ and file chunks. Being sealed
  // does not free a taken marker, and a repeat inside one module is refused like one between two.
  // A marker that merely extends a taken one is a new claim.
  const Case cases[] = {
      {"a marker host content may carry", {{"HELLO"}}, {}, false},
      {"a marker claimed before", {{"__SVC_REQ__"}}, {}, false},
      {"a marker claimed before, sealed", {{"__SVC_REQ__", Carriage::Sealed}}, {}, false},
      {"one marker twice in one module", {{"__SVC_RESP__"}, {"__SVC_RESP__"}}, {}, false},
      {"a content type claimed before", {}, {core::ContentType::FileChunk}, false},
      {"one content type twice in one module", {}, {core::ContentType::Poll, core::ContentType::Poll}, false},
      {"a longer marker under a claimed one", {{"__SVC_REQ__v2"}}, {}, true},
      {"fresh markers and a fresh type", {{"__SVC_RESP__"}, {"__DATA_V1__", Carriage::Sealed}},
       {core::ContentType::Poll}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleRegistry registry;
    auto first = scripted("first", {{"__SVC_REQ__"}}, &journal);
    first->types = {core::ContentType::FileChunk};
    ASSERT_TRUE(registry.add(first));
    auto second = scripted("second", c.claims, &journal);
    second->types = c.types;
    EXPECT_EQ(registry.add(second).has_value(), c.accepted);
    EXPECT_EQ(registry.modules().size(), c.accepted ? 2u : 1u);
    // A refused module leaves no claim behind.
    if (!c.accepted) {
      // The row that names Poll twice is the telling one: its first claim would be good by itself
      // and must be withdrawn with the module.
      EXPECT_EQ(registry.owner_of(core::ContentType::Poll), nullptr);
    }
  }
}

// Only the owner of the file_chunk content type speaks for chunk messages.
TEST(ModuleRegistry, TheChunkMessageOwnerMustOwnFileChunks) {
  ModuleRegistry registry;
  auto unclaimed = std::make_shared<testing::RecordingChunkOwner>();
  // Refused for lacking the content type and not kept as chunk owner, which leaves the place open
  // for the next module.
  unclaimed->claims_file_chunk = false;
  EXPECT_FALSE(registry.add(unclaimed));
  EXPECT_EQ(registry.chunk_message_owner(), nullptr);
  auto owner = std::make_shared<testing::RecordingChunkOwner>();
  ASSERT_TRUE(registry.add(owner));
  EXPECT_EQ(registry.chunk_message_owner(), owner.get());
  EXPECT_EQ(registry.owner_of(core::ContentType::FileChunk), owner.get());
}

TEST(ModuleRegistry, TheLongestClaimedMarkerOfTheCarriageWins) {
  std::vector<std::string> journal;
  ModuleRegistry registry;
  // Registered before the module with the longer marker, so a first match in order of registration
  // would give the wrong owner.
  auto catch_all = scripted("catch_all", {{"__SVC_"}}, &journal);
  auto requests = scripted("requests", {{"__SVC_REQ__"}, {"__DATA_V1__", Carriage::Sealed}}, &journal);
  auto either = scripted("either", {{"__TYPING__", Carriage::Either}}, &journal);
  ASSERT_TRUE(registry.add(catch_all));
  ASSERT_TRUE(registry.add(requests));
  ASSERT_TRUE(registry.add(either));
  struct Case {
    const char* content;
    bool sealed;
    Module* owner;
    const char* marker;
  };
  // __SVC_REQ__{} fits two claims and goes to the longer, __SVC_DISC_Q__{} to the catch-all alone.
  // The same request inside a seal finds no owner, as neither claim covers sealed content. __SVC
  // is shorter than the shortest claim.
  const Case cases[] = {
      {"__SVC_REQ__{}", false, requests.get(), "__SVC_REQ__"},
      {"__SVC_DISC_Q__{}", false, catch_all.get(), "__SVC_"},
      {"__SVC_REQ__{}", true, nullptr, ""},
      {"__DATA_V1__x", true, requests.get(), "__DATA_V1__"},
      {"__DATA_V1__x", false, nullptr, ""},
      {"__TYPING__x", false, either.get(), "__TYPING__"},
      {"__TYPING__x", true, either.get(), "__TYPING__"},
      {"__SVC", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto route = registry.route(c.content, c.sealed);
    ASSERT_EQ(route.has_value(), c.owner != nullptr);
    if (!route) continue;
    EXPECT_EQ(route->module, c.owner);
    EXPECT_EQ(route->marker, c.marker);
  }
}

TEST(ModuleComposition, AMarkerTheCoreClaimsFailsTheCreate) {
  std::vector<std::string> journal;
  // The bare registry above takes __SVC_; in a core the same claim makes creation fail. The pair
  // below fails for a different reason: __SVC_REQ__ is free for one module, but not for two.
  EXPECT_THROW((void)testing::CoreFixture(testing::valid_config(), {scripted("services", {{"__SVC_"}}, &journal)}),
               std::runtime_error);
  EXPECT_THROW((void)testing::CoreFixture(testing::valid_config(), {scripted("a", {{"__SVC_REQ__"}}, &journal),
                                                              scripted("b", {{"__SVC_REQ__"}}, &journal)}),
               std::runtime_error);
}

TEST(ModuleComposition, OneSealerPerCore) {
  // Two owners of one-to-one sessions cannot both be registered.
  struct SecondSealer final : testing::SessionsStub {
    // Claims no markers, so the refusal can't be put down to a marker clash.
    std::span<const MarkerClaim> markers() const override { return {}; }
  };
  EXPECT_THROW((void)testing::CoreFixture(testing::valid_config(), {std::make_shared<testing::SessionsStub>(),
                                                              std::make_shared<SecondSealer>()}),
               std::runtime_error);
  EXPECT_NO_THROW((void)testing::CoreFixture(testing::valid_config(), {std::make_shared<testing::SessionsStub>()}));
}

ProtocolConfig plaintext_config() {
  ProtocolConfig c = testing::valid_config();
  c.encryption.enabled = false;
  c.encryption.require_encryption = false;
  return c;
}

// A control message from a peer whose address is its signing key's.
core::Message signed_control(std::uint32_t n, std::string content) {
  // A fixed seed gives the same key, and so the same address, on every call; messages differ by n
  // and content.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  const auto key = crypto::Ed25519PrivateKey::from_seed(seed).value();
  const std::string address = base::encode_address(mls::derive_address_bytes(key.public_key().bytes()).value());
  core::Message m = testing::make_message(n, "alice");
  m.sender = testing::user(address);
  m.transport_peer_id = address;
  m.content = std::move(content);
  // Signed after sender, peer id and content are in place, since the signature is made from the
  // message. A test that wants an unsigned frame removes the entry afterwards.
  m.metadata["__ctrl_sig"] = base::base64_encode(key.sign(control_signing_bytes_v1(m).value()));
  m.metadata["__ctrl_pk"] = base::base64_encode(key.public_key().bytes());
  return m;
}

// A core running over the Internet relay, plaintext allowed, with the modules given.
struct RunningModuleCore {
  explicit RunningModuleCore(std::vector<std::shared_ptr<Module>> modules) : f(plaintext_config(), std::move(modules)) {
    f.add_transport(TransportType::Internet);
    f.factory.transports->carrier = TransportType::Internet;
    f.start();
    // Start-up events are cleared, so the log a test reads begins with its own first frame.
    f.log.clear();
  }
  // Feeds the frame in; what reached the host.
  std::optional<core::Message> deliver(const core::Message& m) {
    f.factory.transports->inbound.emplace_back(TransportType::Internet, m);
    return f.core->receive_message();
  }
  // A running total since the core was made, counting sent messages that carry ack_for, so a test
  // expects the sum over its frames so far.
  std::size_t acks() const {
    std::size_t n = 0;
    for (const auto& sent : f.factory.transports->sent) n += sent.metadata.contains("ack_for") ? 1 : 0;
    return n;
  }
  testing::CoreFixture f;
};

struct ModuleCore : ::testing::Test {
  // Declared first because the modules point into it and run holds the modules: destruction goes
  // the other way round.
  std::vector<std::string> journal;
  std::shared_ptr<ScriptedModule> first = scripted("first", {{"__SVC_REQ__"}}, &journal);
  std::shared_ptr<ScriptedModule> second = scripted("second", {{"__DATA_V1__", Carriage::Sealed}}, &journal);
  RunningModuleCore run{{first, second}};
  testing::CoreFixture& f = run.f;

  std::optional<core::Message> deliver(const core::Message& m) { return run.deliver(m); }
  std::size_t acks() const { return run.acks(); }
};

TEST_F(ModuleCore, AClaimedMarkerReachesItsModuleAndItsOutcomeDecidesTheAck) {
  EXPECT_FALSE(deliver(signed_control(1, "__SVC_REQ__{\"q\":1}")));
  EXPECT_EQ(journal, std::vector<std::string>{"first receive __SVC_REQ__|{\"q\":1} signed"});
  EXPECT_EQ(acks(), 1u);
  // Refused: not acknowledged, and the same frame is looked at again.
  first->answer = DispatchOutcome::rejected();
  const core::Message refused = signed_control(2, "__SVC_REQ__x");
  EXPECT_FALSE(deliver(refused));
  EXPECT_FALSE(deliver(refused));
  // One entry from the first frame and two from the refused one. A rejection must not leave the
  // frame marked as seen, or its second copy would be dropped as a duplicate.
  EXPECT_EQ(journal.size(), 3u);
  EXPECT_EQ(acks(), 1u);
  // Unsigned control content never reaches the module.
  core::Message unsigned_frame = signed_control(3, "__SVC_REQ__x");
  unsigned_frame.metadata.erase("__ctrl_sig");
  EXPECT_FALSE(deliver(unsigned_frame));
  EXPECT_EQ(journal.size(), 3u);
}

TEST_F(ModuleCore, OpenedPlaintextGoesThroughTheSameTable) {
  // The first module opens its content; a sealed claim takes the plaintext.
  first->answer = DispatchOutcome::decrypted("__DATA_V1__frame");
  EXPECT_FALSE(deliver(signed_control(1, "__SVC_REQ__sealed")));
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1], "second receive __DATA_V1__|frame sealed");
  EXPECT_EQ(acks(), 1u);
  // Plaintext no claim takes is the message's content.
  first->answer = DispatchOutcome::decrypted("hello");
  const auto shown = deliver(signed_control(2, "__SVC_REQ__sealed"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->content, "hello");
  EXPECT_EQ(acks(), 2u);
}

TEST(ModuleComposition, AnUnclaimedSyncFrameInsideASessionIsDroppedAndAcknowledged) {
  std::vector<std::string> journal;
  auto opener = scripted("opener", {{"__SVC_REQ__"}}, &journal);
  // No module here claims __DATA_V1__. Unlike plain text such as hello, opened content with that
  // marker must not surface as a message, yet it is acknowledged.
  opener->answer = DispatchOutcome::decrypted("__DATA_V1__frame");
  RunningModuleCore run({opener});
  EXPECT_FALSE(run.deliver(signed_control(1, "__SVC_REQ__x")));
  EXPECT_TRUE(run.f.log.of<event::MessageReceived>().empty());
  EXPECT_EQ(run.acks(), 1u);
}

TEST_F(ModuleCore, TicksAndPeerEdgesRunInRegistrationOrder) {
  // The failure must not stop the second module's tick, and it is still the error that
  // process_tick returns.
  first->tick_fails = true;
  const auto ticked = f.core->process_tick();
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error().display(), ProtocolError::internal("first tick failed").display());
  f.core->owners().edges.neighbor_discovered("bob", TransportType::Ble);
  f.core->owners().edges.peer_lost("bob");
  ASSERT_TRUE(f.core->owners().edges.block_user("carol"));
  ASSERT_TRUE(f.core->owners().edges.block_user("carol"));  // no change, no edge
  ASSERT_TRUE(f.core->owners().edges.unblock_user("carol"));
  f.core->owners().context.events().session_confirmed("dave");
  // Six events times two modules; the repeated block adds nothing.
  const std::vector<std::string> expected = {
      "first tick",          "second tick",         "first discovered bob", "second discovered bob",
      "first lost bob",      "second lost bob",     "first blocked carol",  "second blocked carol",
      "first unblocked carol", "second unblocked carol", "first confirmed dave", "second confirmed dave",
  };
  EXPECT_EQ(journal, expected);
}

TEST(ModuleComposition, AFailedModuleRestoreRollsEveryModuleBackAndLeavesNoMls) {
  std::vector<std::string> journal;
  std::shared_ptr<ScriptedModule> first, second;
  // Called while the fixture builds its core, which is why first and second are declared outside
  // and restore_fails is set afterwards. Only first gets the facts view; second records no id.
  const testing::CoreFixture::ViewModuleMaker make = [&](const std::shared_ptr<base::FakeEnv>&, ModuleContext& context) {
    first = scripted("first", {}, &journal);
    first->peer_facts = &context.peer_facts();
    second = scripted("second", {}, &journal);
    return std::vector<std::shared_ptr<Module>>{first, second};
  };
  testing::CoreFixture f(testing::valid_config(), make);
  second->restore_fails = true;
  const std::string configured = f.core->owners().installation.local_user_id();
  auto secure = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  auto state = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  ASSERT_FALSE(f.core->initialize_mls(secure, state));
  EXPECT_FALSE(f.core->owners().installation.has_mls());
  EXPECT_EQ(f.core->owners().installation.local_user_id(), configured);
  // Two restores, then two rollbacks in reverse order, the failing module included.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_NE(journal[0].find("first restore as "), std::string::npos);
  EXPECT_NE(journal[0], "first restore as " + configured);  // the identity's address, not the configured id
  EXPECT_EQ(journal[2], "second rollback");
  EXPECT_EQ(journal[3], "first rollback");
  // The next attempt starts over and, succeeding, keeps what it restored.
  journal.clear();
  second->restore_fails = false;
  ASSERT_TRUE(f.core->initialize_mls(secure, state));
  EXPECT_TRUE(f.core->owners().installation.has_mls());
  // Two restores and no rollback.
  EXPECT_EQ(journal.size(), 2u);
}

}  // namespace
}  // namespace kestrane::protocol
