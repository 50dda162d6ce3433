// The maintenance pass over suspected epoch forks, on fake time: the 30 s
// wait, the cancellation when the epoch moved on, the leader's key update
// to every other member (an attempt, never a claimed resolution), and the
// purge at 300 whole seconds.

#include "groups/epoch_fork_resolution.h"

#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "groups/group_control_payloads.h"

namespace kestrane::groups {
namespace {

constexpr MonoNs kForkSecond = kNsPerSecond;

// The callbacks capture this, so a pass must not be copied or moved. They read the fields when
// called, which lets a test change the epoch, the roster or a failure switch after construction.
struct ForkPass {
  ForkPass() {
    port.local_user_id = "alice";
    port.current_epoch = [this](const std::string&) { return epoch; };
    port.roster = [this](const std::string&) { return roster; };
    port.mls_available = [this] { return mls_up; };
    port.self_update = [this](const std::string&) -> std::expected<ForkKeyUpdate, std::string> {
      // Counted before the failure check, so a failed key update still counts as an attempt.
      ++updates;
      if (!update_works) return std::unexpected(std::string("no update"));
      return ForkKeyUpdate{std::string(kGroupCommitMarker) +
                               GroupMlsCommitPayload{"g", GroupCommitType::KeyUpdate, "AQID", 9, {}, {}, {}, {}}.serialize(),
                           9};
    };
    port.send = [this](const std::string& member, const std::string& content) -> std::expected<void, std::string> {
      // A refused member leaves no trace in sent.
      if (refusing.contains(member)) return std::unexpected(std::string("link down"));
      sent.emplace_back(member, content);
      return {};
    };
    // The fork is recorded at epoch 5 and time 0. The epoch field starts at 5 too, so by default
    // the group has not moved on, and the times given to run are the record's age.
    forks.record("g", 5, 0);
  }
  void run(MonoNs at) { resolve_epoch_forks(forks, at, port); }

  ForkResolutionPort port;
  EpochForks forks;
  std::optional<std::uint64_t> epoch = 5;
  std::optional<Roster> roster = Roster{"bob", "alice", "carol"};
  bool mls_up = true;
  bool update_works = true;
  int updates = 0;
  std::set<std::string> refusing;
  std::vector<std::pair<std::string, std::string>> sent;
};

TEST(EpochForkResolution, WaitsMoreThanThirtySecondsThenTheLeaderSendsAKeyUpdateInRosterOrder) {
  ForkPass p;
  // Exactly 30 s is not yet enough; one millisecond more is.
  p.run(30 * kForkSecond);
  EXPECT_EQ(p.updates, 0);
  base::log::CaptureSink capture;
  p.run(30 * kForkSecond + 1'000'000);
  ASSERT_EQ(p.sent.size(), 2u);
  // Alice, the sender, is skipped, and the others keep their roster order.
  EXPECT_EQ(p.sent[0].first, "bob");
  EXPECT_EQ(p.sent[1].first, "carol");
  ASSERT_TRUE(p.sent[0].second.starts_with(kGroupCommitMarker));
  // The marker is no part of the JSON and has to come off before parsing.
  auto frame = GroupMlsCommitPayload::from_json(p.sent[0].second.substr(kGroupCommitMarker.size()));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->commit_type, GroupCommitType::KeyUpdate);
  EXPECT_EQ(frame->epoch, 9u);
  EXPECT_EQ(frame->ciphertext, "AQID");
  EXPECT_FALSE(frame->affected_member);
  // Once the commit has been sent out, the record is dropped.
  EXPECT_FALSE(p.forks.contains("g"));
  EXPECT_EQ(capture.with_message("Epoch fork resolution commit distributed").size(), 1u);
}

TEST(EpochForkResolution, WhatEachPassDecides) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the setups capture nothing and change the pass they
    // are given.
    void (*setup)(ForkPass&);
    bool record_kept;
    // Empty where the record is gone and there is no mark to check.
    std::optional<bool> attempted;  // of the kept record
    std::size_t sent;
    int updates;
  };
  const Case cases[] = {
      {"epoch moved on: cancelled", [](ForkPass& p) { p.epoch = 6; }, false, std::nullopt, 0, 0},
      {"epoch unreadable: goes on", [](ForkPass& p) { p.epoch.reset(); }, false, std::nullopt, 2, 1},
      {"not the leader: marked, nothing sent", [](ForkPass& p) { p.port.local_user_id = "bob"; }, true, true, 0, 0},
      {"no roster: nobody leads", [](ForkPass& p) { p.roster.reset(); }, true, true, 0, 0},
      {"MLS unavailable: unmarked for the next pass", [](ForkPass& p) { p.mls_up = false; }, true, false, 0, 0},
      {"key update failed: stays marked", [](ForkPass& p) { p.update_works = false; }, true, true, 0, 1},
      {"one member refused: the rest still sent", [](ForkPass& p) { p.refusing.insert("bob"); }, false, std::nullopt, 1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForkPass p;
    c.setup(p);
    // At 31 s the wait is over, so each row differs only by its setup. With bob refusing, carol
    // still gets her copy and the record is dropped all the same.
    p.run(31 * kForkSecond);
    EXPECT_EQ(p.forks.contains("g"), c.record_kept);
    if (c.attempted) {
      EXPECT_EQ(p.forks.find("g")->resolution_attempted, *c.attempted);
    }
    EXPECT_EQ(p.sent.size(), c.sent);
    EXPECT_EQ(p.updates, c.updates);
  }
}

TEST(EpochForkResolution, AMarkedRecordIsNotTriedAgainAndRecordsGoAtThreeHundredWholeSeconds) {
  ForkPass p;
  p.port.local_user_id = "bob";
  // Run as bob, who does not lead, this pass only marks the record.
  p.run(31 * kForkSecond);
  p.port.local_user_id = "alice";
  // Alice would lead now, but the mark from the earlier pass keeps the update count at 0.
  p.run(60 * kForkSecond);
  EXPECT_EQ(p.updates, 0);
  // One nanosecond short of 300 s is 299 whole seconds, so the record stays.
  purge_epoch_forks(p.forks, 300 * kForkSecond - 1);
  EXPECT_TRUE(p.forks.contains("g"));
  purge_epoch_forks(p.forks, 300 * kForkSecond);
  EXPECT_FALSE(p.forks.contains("g"));
}

}  // namespace
}  // namespace kestrane::groups
