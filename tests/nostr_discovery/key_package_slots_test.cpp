/*
 * Drives the key-package publication slots against a fake package pool, a real Nostr transport and
 * an in-memory store, all under one fake clock. A maintenance pass looks up the package of each
 * slot, mints and publishes what is missing and saves the slot list. The tests read the result
 * from three sides: the slots in memory, the stored record and the events drained from the
 * transport. Building new slots over the same pool and store imitates a restart. The last test
 * goes the other way and feeds fetched records to the intake.
 */
#include "nostr_discovery/key_package_slots.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/message_fixture.h"
#include "nostr_discovery/discovery_fixture.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "protocol_api/event/service_events.h"
#include "testing/memory_stores.h"
#include "transport/nostr_event_builders.h"

namespace kestrane::nostr_discovery {
namespace {

// The pool as the slots see it, with a failure switch for each step.
struct FakeSlotPool {
  // Keyed by package id. A test erases an entry to imitate a consumed package.
  std::map<std::string, mls::KeyPackageBundle> live;
  // Counts attempts, failed ones included, and numbers the packages: with mint_fails_at = 3 the
  // ids run pkg1, pkg2, pkg4.
  int minted = 0;
  std::vector<std::string> reclaimed;
  std::optional<int> mint_fails_at;  // the n-th mint (1-based) fails
  bool lookup_fails = false;
  bool message_fails = false;

  // The lambdas hold a pointer to this pool, so it must outlive the slots that use them. Flipping
  // a switch or assigning a new pool to the same object takes effect at the next call.
  SlotKeyPackages functions() {
    return SlotKeyPackages{
        [this](std::string_view id) -> mls::MlsResult<std::optional<mls::KeyPackageBundle>> {
          // An error means the pool could not be asked, while the empty optional below means the
          // package is gone. The slots have to treat the two differently.
          if (lookup_fails) return std::unexpected(mls::MlsError::not_initialized());
          auto it = live.find(std::string(id));
          if (it == live.end()) return std::optional<mls::KeyPackageBundle>{};
          return std::optional<mls::KeyPackageBundle>{it->second};
        },
        [this]() -> mls::MlsResult<mls::KeyPackageBundle> {
          ++minted;
          if (mint_fails_at && *mint_fails_at == minted) return std::unexpected(mls::MlsError::not_initialized());
          mls::KeyPackageBundle b;
          b.package_id = "pkg" + std::to_string(minted);
          b.reserved_for_publication = true;
          // Entered before it is returned, so a later pass finds the package under its id and does
          // not mint another.
          live[b.package_id] = b;
          return b;
        },
        [this](std::string_view id) -> mls::MlsResult<void> {
          reclaimed.emplace_back(id);
          live.erase(std::string(id));
          return {};
        },
        [this](const mls::KeyPackageBundle& b) -> std::expected<core::Message, std::string> {
          if (message_fails) return std::unexpected(std::string("signing failed"));
          core::Message m = core::testing::blank_message(core::testing::uuid("00000000-0000-4000-8000-000000000001"),
                                                         core::testing::user("me"), core::testing::user("me"),
                                                         core::testing::app("kestrane"));
          m.content = std::string(kKeyPackageContentMarker) + "{\"package\":\"" + b.package_id + "\"}";
          return m;
        },
    };
  }
};

class KeyPackageSlotsTest : public ::testing::Test {
 public:
  void SetUp() override {
    persist.state_store = &store;
    persist.record_key.emplace();
    // One fixed key for the whole test, because a rebuilt KeyPackageSlots and stored() must be
    // able to read what an earlier one wrote.
    persist.record_key->fill(3);
    persist.env = env.get();
    nostr = transport::NostrTransport::create(env, testing::discovery_address(4)).value();
    slots = make_slots();
  }

  // Each call gives a new object over the same pool, store and transport. The transport is read
  // through a lambda at call time, so clearing nostr later also reaches slots that already exist.
  std::unique_ptr<KeyPackageSlots> make_slots() {
    return std::make_unique<KeyPackageSlots>(
        env, [this] { return nostr; }, pool.functions(), [] { return std::string("me"); },
        [this](protocol::ProtocolEvent e) {
          if (auto* w = e.get<protocol::event::SecurityWarning>()) warnings.push_back(*w);
        },
        &persist);
  }

  // The clock moves before the maintenance runs, so after_ms is the gap since the previous step.
  void pass(std::int64_t after_ms = 60'000) {
    env->advance_ms(after_ms);
    slots->maintain_key_package_slots();
  }

  // Slot ids the transport publishes, in drain order; a relay confirms each.
  std::vector<std::string> drained() {
    std::vector<std::string> out;
    // Reading has an effect: every event is confirmed, whatever its kind, though only key-package
    // ids are listed. A second call therefore shows just what was published since the first.
    while (auto item = nostr->get_next_signed_event().value()) {
      nostr->confirm_sent(item->message_id);
      if (item->message_id.starts_with(transport::kNostrKeyPackageIdPrefix))
        out.push_back(item->message_id.substr(transport::kNostrKeyPackageIdPrefix.size()));
    }
    return out;
  }

  std::optional<std::vector<NostrPublicationSlot>> stored() {
    auto r = persistence::load_protocol_state_record(persist, store, kPublicationSlotsKeyType, "current", nullptr);
    // A missing record and a failed load both come back as nullopt. A record that is found but
    // cannot be parsed does not, since its result is unwrapped directly.
    auto* found = r ? std::get_if<persistence::ReadFound>(&*r) : nullptr;
    if (!found) return std::nullopt;
    return read_publication_slots(base::as_chars(found->value)).value();
  }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  kestrane::testing::MemoryProtocolStateStore store;
  persistence::PersistContext persist;
  FakeSlotPool pool;
  std::shared_ptr<transport::NostrTransport> nostr;
  std::vector<protocol::event::SecurityWarning> warnings;
  // Declared last, so it is destroyed first, while the env, store, context and pool it refers to
  // still exist.
  std::unique_ptr<KeyPackageSlots> slots;
};

TEST_F(KeyPackageSlotsTest, FreshInstallFillsFiveSlotsOncePerMinute) {
  slots->maintain_key_package_slots();
  ASSERT_EQ(slots->slots().size(), kMaxPublicationSlots);
  for (const auto& s : slots->slots()) {
    EXPECT_EQ(s.slot_id.size(), 32u);
    // The id is written without hyphens: the first two groups take 8 + 4 digits, which puts the
    // version digit at index 12 of 32.
    EXPECT_EQ(s.slot_id[12], '4') << "a version-4 UUID";
  }
  EXPECT_EQ(stored(), slots->slots());
  EXPECT_EQ(drained().size(), 5u);
  pass(59'000);
  EXPECT_EQ(pool.minted, 5);
  // 59 s and 1 s bring the clock to exactly 60 s after the first pass. No package was consumed, so
  // nothing may be published again.
  pass(1'000);
  EXPECT_TRUE(drained().empty()) << "published slots stay published";
  // A consumed package is replaced under the same slot id.
  const auto before = slots->slots();
  pool.live.erase(before[2].package_id);
  pass();
  EXPECT_EQ(slots->slots()[2].slot_id, before[2].slot_id);
  EXPECT_NE(slots->slots()[2].package_id, before[2].package_id);
  // Exactly one event: the four slots whose packages are still live must not go out a second time.
  EXPECT_EQ(drained(), std::vector<std::string>{before[2].slot_id});
  EXPECT_EQ(stored(), slots->slots());
}

TEST_F(KeyPackageSlotsTest, GateKeepsItIdle) {
  nostr->set_cold_contact_enabled(false);
  slots->maintain_key_package_slots();
  EXPECT_EQ(pool.minted, 0);
  EXPECT_EQ(stored(), std::nullopt);
  nostr->set_cold_contact_enabled(true);
  pool = FakeSlotPool{};
  // Cold contact is enabled again, so this time the default SlotKeyPackages has to hold the pass
  // back. The user-id and event callbacks are null as well, so the pass must stop before it needs
  // them.
  slots = std::make_unique<KeyPackageSlots>(env, [this] { return nostr; }, SlotKeyPackages{}, nullptr, nullptr,
                                            &persist);
  slots->maintain_key_package_slots();
  EXPECT_EQ(stored(), std::nullopt) << "no MLS yet";
}

TEST_F(KeyPackageSlotsTest, FailuresReclaimStopAtTheEmptyPositionAndWarnSparingly) {
  base::log::CaptureSink logs;
  pool.mint_fails_at = 3;
  slots->maintain_key_package_slots();
  // Mints 1 and 2 fill two positions and mint 3 fails. The pass stops at that empty position, so
  // the warning below speaks of 1 slot and not of the 3 still open.
  EXPECT_EQ(slots->slots().size(), 2u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason_code, protocol::SecurityWarningKind::NostrKeyPackageSlotExhausted);
  EXPECT_EQ(warnings[0].peer_id, "me");
  EXPECT_EQ(warnings[0].reason,
            "could not refill 1 Nostr key-package publication slot(s); cold contact over Nostr is degraded until it "
            "succeeds");
  // A minted package whose publication fails goes back to the pool.
  pool.message_fails = true;
  pass();
  // Mint 4 succeeds but its message cannot be built, so the package is handed back. A single
  // reclaim also shows that the pass stopped at the first empty position again.
  EXPECT_EQ(pool.reclaimed.size(), 1u);
  EXPECT_EQ(slots->slots().size(), 2u);
  EXPECT_EQ(warnings.size(), 1u) << "within 300 s of the last warning";
  // One log entry for the failed mint and one for the failed message: the log is not held back the
  // way the warning is.
  EXPECT_EQ(logs.with_message("Failed to refresh a Nostr key-package publication slot").size(), 2u);
  pool.message_fails = false;
  pass(300'000);
  EXPECT_EQ(slots->slots().size(), 5u);
  EXPECT_EQ(warnings.size(), 1u);
  pool.lookup_fails = true;
  // The last warning is now 60 + 300 + 60 = 420 s old, so a new one may go out. All five positions
  // are occupied, so the pass does not stop early and counts each failed lookup, which gives 5.
  pass();
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].reason.starts_with("could not refill 5 "));
}

TEST_F(KeyPackageSlotsTest, ReportedFailuresBackOff) {
  slots->maintain_key_package_slots();
  // Clears the five first publications, so the later drains show only what is retried.
  drained();
  const std::string slot = slots->slots()[0].slot_id;
  const std::string id = std::string(transport::kNostrKeyPackageIdPrefix) + slot;
  // First failure: again on the next pass; then 60 s, then 120 s.
  const std::int64_t waits_s[] = {0, 60, 120};
  // drained() confirms every republished event, yet the wait grows from round to round: a
  // confirmation does not reset the failure count here.
  for (std::int64_t wait : waits_s) {
    nostr->report_send_failure(id);
    pass();  // takes the failure in
    // With no wait, the pass that takes the failure in also republishes the slot, so this round
    // needs no second pass.
    if (wait == 0) {
      EXPECT_EQ(drained(), std::vector<std::string>{slot});
      continue;
    }
    // The wait starts at the pass that takes the failure in. That pass sends nothing, and the slot
    // counts as unpublished until the 60 s or 120 s are over.
    EXPECT_TRUE(drained().empty());
    EXPECT_FALSE(slots->published(slot));
    pass(wait * 1000);
    EXPECT_EQ(drained(), std::vector<std::string>{slot}) << wait;
  }
}

TEST_F(KeyPackageSlotsTest, RestoreRepublishesAndRollsBack) {
  slots->maintain_key_package_slots();
  const auto kept = slots->slots();
  slots = make_slots();
  slots->restore_key_package_slots();
  EXPECT_EQ(slots->slots(), kept);
  slots->maintain_key_package_slots();
  EXPECT_EQ(drained().size(), 5u) << "a new launch republishes every live slot";
  // The restored slots still name packages that are live in the pool, so republishing them needs
  // no new mint.
  EXPECT_EQ(pool.minted, 5);
  slots = make_slots();
  slots->restore_key_package_slots();
  // The object had no slots before the restore, so undoing it must leave it empty again.
  slots->roll_back_restore();
  EXPECT_TRUE(slots->slots().empty());

  base::log::CaptureSink logs;
  // Builds seven entries in array form, [["s0","p"],["s1","p"],...], two more than the limit of
  // five, so the restore has to cut the list. The second case uses the object form, where an
  // unknown key is accepted.
  std::string seven = "[";
  for (int i = 0; i < 7; ++i) seven += std::string(i ? "," : "") + "[\"s" + std::to_string(i) + "\",\"p\"]";
  seven += "]";
  struct Case {
    std::string stored;
    std::size_t slots;
    const char* warning;
  } cases[] = {
      {seven, 5, nullptr},
      {"[{\"package_id\":\"p\",\"slot_id\":\"s\",\"x\":1}]", 1, nullptr},
      {"", 0, "Corrupted Nostr publication slots; starting fresh"},
      {"{}", 0, "Corrupted Nostr publication slots; starting fresh"},
      {"[{\"slot_id\":\"s\"}]", 0, "Corrupted Nostr publication slots; starting fresh"},
  };
  for (const auto& c : cases) {
    logs.clear();
    // Written through the context the slots read with, so the outcome depends on the content
    // alone. A record that is no array, or an entry without its package_id, drops the whole list
    // with one warning.
    ASSERT_TRUE(persistence::persist_protocol_state_record(persist, store, kPublicationSlotsKeyType, "current",
                                                           base::as_bytes(c.stored)));
    slots = make_slots();
    slots->restore_key_package_slots();
    EXPECT_EQ(slots->slots().size(), c.slots) << c.stored;
    if (c.warning) {
      EXPECT_EQ(logs.with_message(c.warning).size(), 1u) << c.stored;
    }
  }
}

TEST_F(KeyPackageSlotsTest, ResolutionRecordsReachTheIntake) {
  base::log::CaptureSink logs;
  const std::string bob = testing::discovery_address(8);
  // In the blocked case this address is both sender and queried address, so the sender check
  // passes and the block decides.
  const std::string blocked = testing::discovery_address(9);
  std::vector<core::Message> dispatched;
  KeyPackageIntake intake{[&](const std::string& sender) { return sender == blocked; },
                          [&](core::Message m) { dispatched.push_back(std::move(m)); }};
  // Puts the sender in both user fields and encodes through the transport, which gives the intake
  // the same form a resolution query returns.
  auto record = [&](const std::string& sender, std::string content) {
    core::Message m = core::testing::blank_message(core::testing::uuid("00000000-0000-4000-8000-000000000002"),
                                                   core::testing::user(sender), core::testing::user(sender),
                                                   core::testing::app("kestrane"));
    m.content = std::move(content);
    return nostr->encode_publication(m).value();
  };
  struct Case {
    std::string name;
    std::string sender;
    std::string queried;
    std::string content;
    bool dispatched;
    const char* log;
  } cases[] = {
      {"exactly the marker", bob, bob, "__MLS_KEY_PKG__", true, nullptr},
      {"a prefix of the marker", bob, bob, "__MLS_KEY", false,
       "Discarding a non-key-package record returned by a Nostr resolution query"},
      {"forged: another sender sealed to the queried address", testing::discovery_address(10), bob,
       "__MLS_KEY_PKG__{}", false, "Discarding a published key package whose sender is not the address queried"},
      {"blocked", blocked, blocked, "__MLS_KEY_PKG__{}", false, "Discarding a published key package from a blocked user"},
  };
  for (const auto& c : cases) {
    logs.clear();
    dispatched.clear();
    // Discarding a record still counts as success for the caller. The refusal shows in the log and
    // in the missing dispatch, while errors are kept for bytes that cannot be decoded and for a
    // missing transport.
    EXPECT_TRUE(slots->handle_key_package_resolution(record(c.sender, c.content), c.queried, intake)) << c.name;
    EXPECT_EQ(dispatched.size(), c.dispatched ? 1u : 0u) << c.name;
    if (c.log) {
      EXPECT_EQ(logs.with_message(c.log).size(), 1u) << c.name;
    }
  }
  auto bad = slots->handle_key_package_resolution(base::to_bytes("not a message"), bob, intake);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "serialization_failed");
  // Encoded while the transport is still there, because encoding needs it. After that, the missing
  // transport is the one thing that can make the call fail.
  const base::Bytes late = record(bob, "__MLS_KEY_PKG__");
  nostr = nullptr;
  auto none = slots->handle_key_package_resolution(late, bob, intake);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "transport_send_failed");
}

}  // namespace
}  // namespace kestrane::nostr_discovery
