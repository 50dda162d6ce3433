// Two installs making a one-to-one session, one of them killed after each
// write it makes on the way: the one that creates the session from the
// other's key package, or the one that joins it from the Welcome. Its
// stores are kept as a host without transactions keeps them (each write
// lands at once, in the order made), so the restart sees exactly the writes
// before the kill. Whatever the kill cut short, the pair must end with the
// session confirmed on both sides within minutes, and nobody probing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol_api/message/reserved_markers.h"
#include "session/sealed_device.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using protocol::EstablishmentState;

// Counts an install's writes; armed, the install dies right after the
// `kill_after`th: what it writes or hands on later is lost.
struct CrashSwitch {
  int writes = 0;
  int kill_after = 0;  // 0: never
  bool dead = false;
  std::vector<std::string> names;  // "mls:<label>" or "state:<type>", in order
  bool lands(std::string name) {
    if (dead) return false;
    names.push_back(std::move(name));
    if (++writes == kill_after) dead = true;
    return true;
  }
};

class CrashMlsStore final : public MemoryMlsStorage {
 public:
  explicit CrashMlsStore(CrashSwitch& s) : switch_(s) {}
  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override {
    if (!switch_.lands("mls:" + std::string(label))) return {};
    return MemoryMlsStorage::store(label, key, value);
  }
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override {
    if (!switch_.lands("mls:" + std::string(label))) return {};
    return MemoryMlsStorage::remove(label, key);
  }

 private:
  CrashSwitch& switch_;
};

class CrashStateStore final : public MemoryProtocolStateStore {
 public:
  explicit CrashStateStore(CrashSwitch& s) : switch_(s) {}
  protocol::StateResult<void> store(std::string_view type, std::string_view id, base::ByteView value) override {
    if (!switch_.lands("state:" + std::string(type))) return {};
    return MemoryProtocolStateStore::store(type, id, value);
  }
  protocol::StateResult<void> remove(std::string_view type, std::string_view id) override {
    if (!switch_.lands("state:" + std::string(type))) return {};
    return MemoryProtocolStateStore::remove(type, id);
  }

 private:
  CrashSwitch& switch_;
};

// One install: its stores outlive its lives.
struct CrashInstall {
  CrashSwitch crash;
  std::shared_ptr<CrashMlsStore> mls = std::make_shared<CrashMlsStore>(crash);
  std::shared_ptr<CrashStateStore> state = std::make_shared<CrashStateStore>(crash);
};

// One life of an install: a core with the session layer over its stores,
// started `start_ms` after the fixture clock's start.
struct CrashLife {
  std::shared_ptr<SessionsModule> layer;
  protocol::testing::CoreFixture f{testing::sealing_config(), testing::with_sessions_module(layer)};
  CrashLife(CrashInstall& install, std::size_t skew, std::int64_t start_ms) {
    std::vector<std::uint8_t> skip(skew);
    f.env->random_bytes(skip);
    f.env->advance_ms(start_ms);
    f.add_transport(protocol::TransportType::Ble);
    if (!f.core->initialize_mls(install.mls, install.state)) throw std::runtime_error("initialize_mls");
    SessionSettings settings = SessionSettings::from_config(f.core->owners().config);
    settings.auto_key_exchange = settings.encryption_enabled = true;
    layer->sessions().set_settings(settings);
    f.start();
  }
  const std::string& id() const { return f.core->owners().installation.local_user_id(); }
  void drain() {
    while (f.core->receive_message()) {
    }
  }
  bool has_session(const std::string& peer) { return layer->has_mls_session(peer).value_or(false); }
  bool confirmed(const std::string& peer) {
    auto state = layer->sessions().establishment().session_status(peer);
    return state && *state == EstablishmentState::SessionConfirmed;
  }
};

enum class Victim { Creator, Joiner };

// The records of one MLS group's state are written together and tear
// together: one kind. Every other record is a kind of its own.
std::string crash_kind(const std::string& write) {
  static const char* const kGroupState[] = {
      "mls:tree",          "mls:confirmation_tag",   "mls:group_context",       "mls:interim_transcript_hash",
      "mls:group_epoch_secrets", "mls:own_leaf_index",  "mls:message_secrets",  "mls:resumption_psk_store",
      "mls:mls_join_config",     "mls:mlscore_group_state", "mls:encryption_epoch_key_pairs", "mls:queued_proposals",
      "mls:own_leaf_nodes",      "mls:group_state"};
  for (const char* label : kGroupState)
    if (write == label) return "mls:group state";
  return write;
}

// The joiner A and the creator C; a frame one of them hands on reaches the
// other's inbound queue, unless its sender died before it.
struct CrashPair {
  CrashInstall a_install, c_install;
  std::unique_ptr<CrashLife> a, c;
  std::size_t probes = 0;  // probes handed on since the last count

  CrashPair() {
    a = std::make_unique<CrashLife>(a_install, 0, 0);
    a_exchanges_keys(false);
    c = std::make_unique<CrashLife>(c_install, 7, 0);
    link(*a, a_install, c);
    link(*c, c_install, a);
  }
  // A leaves the key exchange to its host; C answers a key package with a session.
  void a_exchanges_keys(bool on) {
    SessionSettings settings = a->layer->sessions().settings();
    settings.auto_key_exchange = on;
    a->layer->sessions().set_settings(settings);
  }
  void link(CrashLife& from, CrashInstall& install, std::unique_ptr<CrashLife>& to) {
    from.f.factory.transports->on_accepted = [this, &install, &to, sender = from.id()](const core::Message& m,
                                                                                     protocol::TransportType k) {
      if (install.crash.dead) return;
      if (m.content.starts_with(protocol::kConfirmProbeMarker)) ++probes;
      core::Message copy = m;
      copy.transport_peer_id = sender;
      to->f.factory.transports->inbound.emplace_back(k, std::move(copy));
    };
  }
  void settle() {
    for (int i = 0; i < 8; ++i) {
      a->drain();
      c->drain();
    }
  }
  // The killed install starts again from its stores, a minute later.
  void restart(Victim who) {
    CrashInstall& install = who == Victim::Creator ? c_install : a_install;
    std::unique_ptr<CrashLife>& life = who == Victim::Creator ? c : a;
    const std::int64_t elapsed = a->f.env->wall_clock_ms() - 1'700'000'000'000 + 60'000;
    install.crash.dead = false;
    install.crash.kill_after = 0;
    life.reset();
    life = std::make_unique<CrashLife>(install, who == Victim::Creator ? 21 : 13, elapsed);
    (who == Victim::Creator ? a : c)->f.env->advance_ms(60'000);
    if (who == Victim::Joiner) a_exchanges_keys(false);
    link(*life, install, who == Victim::Creator ? a : c);
    link(*(who == Victim::Creator ? a : c), who == Victim::Creator ? a_install : c_install, life);
  }
  // Rounds five seconds apart on both clocks.
  void let_time_pass(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 5'000) {
      for (CrashLife* life : {a.get(), c.get()}) {
        life->f.env->advance_ms(5'000);
        (void)life->f.core->process_tick();
      }
      settle();
    }
  }
};

// A hands its key package to C, which makes the session from it at once
// and sends its Welcome, which A joins. The victim's writes from the key
// package's hand-over on are counted, and it is killed after `kill_after` of
// them (0: not killed); true when it was killed.
bool crash_step(CrashPair& p, Victim who, int kill_after) {
  if (!p.a->layer->sessions().send_key_package(p.c->id(), false)) ADD_FAILURE() << "no key package";
  CrashInstall& victim = who == Victim::Creator ? p.c_install : p.a_install;
  victim.crash.writes = 0;
  victim.crash.names.clear();
  victim.crash.kill_after = kill_after;
  p.settle();
  return victim.crash.dead;
}

TEST(SessionCrash, APairKilledWhileMakingItsSessionEndsConfirmedAndStopsProbing) {
  for (const Victim who : {Victim::Creator, Victim::Joiner}) {
    std::vector<std::string> names;
    {
      CrashPair counting;
      ASSERT_FALSE(crash_step(counting, who, 0));
      names = (who == Victim::Creator ? counting.c_install : counting.a_install).crash.names;
    }
    ASSERT_GT(names.size(), 5u);
    const int points = static_cast<int>(names.size());
    for (int k = 1; k <= points; ++k) {
      // The first and the last write of each run of one kind.
      const bool first = k == 1 || crash_kind(names[k - 1]) != crash_kind(names[k - 2]);
      const bool last = k == points || crash_kind(names[k - 1]) != crash_kind(names[k]);
      if (!first && !last) continue;
      SCOPED_TRACE(std::string(who == Victim::Creator ? "creator" : "joiner") + " killed after write " +
                   std::to_string(k) + " (" + names[k - 1] + ")");
      CrashPair p;
      ASSERT_TRUE(crash_step(p, who, k));
      p.restart(who);
      // A host whose hand-over was cut short before it took effect makes it again.
      if (!p.a->has_session(p.c->id()) && !p.c->has_session(p.a->id())) {
        ASSERT_TRUE(p.a->layer->sessions().send_key_package(p.c->id(), false));
      }
      p.settle();
      p.let_time_pass(10 * 60'000);
      EXPECT_TRUE(p.a->confirmed(p.c->id())) << "the joiner's side";
      EXPECT_TRUE(p.c->confirmed(p.a->id())) << "the creator's side";
      p.probes = 0;
      p.let_time_pass(2 * 60'000);
      EXPECT_EQ(p.probes, 0u) << "still probing";
    }
  }
}

}  // namespace
}  // namespace kestrane::session
