// The relay road's tables on their own: the broadcast tracker's bound and
// due set, the registration states and capability intake, and the
// directed replication budget.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "group_delivery/relay_broadcast_table.h"
#include "group_delivery/relay_registrations.h"
#include "group_delivery/replication_budgets.h"

namespace kestrane::group_delivery {
namespace {

// Only the send time and the group vary; the ciphertext is a fixed filler.
RelayBroadcastTracker tracker_at(std::int64_t sent_at_ms, std::string group = "g") {
  RelayBroadcastTracker t;
  t.group_id = std::move(group);
  t.ciphertext = "AAAA";
  t.sent_at_ms = sent_at_ms;
  return t;
}

TEST(RelayBroadcastTable, MakingRoomAtCapacityTakesTheEarliestSentFirstInTableOrderOnTies) {
  RelayBroadcastTable table;
  // Ids sort as their numbers; "id-07" and "id-03" share the earliest time.
  for (int i = 0; i < 64; ++i) {
    char id[8];
    // Two digits with zero padding make text order equal number order, which the tie below relies
    // on.
    std::snprintf(id, sizeof id, "id-%02d", i);
    // Ids 3 and 7 get time 5, the others 100 to 163, so exactly two entries tie for earliest.
    table.insert(id, tracker_at(i == 7 || i == 3 ? 5 : 100 + i));
  }
  // The table holds 64 here, so one entry leaves and 63 stay; id-03 goes because it sorts before
  // id-07.
  EXPECT_TRUE(table.make_room().size() == 1);
  EXPECT_EQ(table.size(), 63u);
  EXPECT_EQ(table.find("id-03"), nullptr);
  EXPECT_NE(table.find("id-07"), nullptr);
  // Below capacity nothing leaves.
  EXPECT_TRUE(table.make_room().empty());
}

TEST(RelayBroadcastTable, DueIsAtOrBeforeTheCutoffAndDrainEmptiesInTableOrder) {
  RelayBroadcastTable table;
  table.insert("b", tracker_at(1'000));
  table.insert("a", tracker_at(1'001));
  table.insert("c", tracker_at(999));
  // The cutoff is inclusive: 1000 and 999 are due, 1001 is not. The list follows the ids, so b
  // precedes c although c was sent earlier.
  EXPECT_EQ(table.due(1'000), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(table.take("b")->sent_at_ms, 1'000);
  // The first take removed the entry, so a second one finds nothing.
  EXPECT_FALSE(table.take("b"));
  auto all = table.drain();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].first, "c");
  EXPECT_TRUE(table.empty());
}

TEST(RelayRegistrations, SyncStateFollowsSendConfirmAndForget) {
  RelayRegistrations r;
  EXPECT_EQ(r.sync_state("g"), GroupRelaySyncState::Unregistered);
  // A confirmation with nothing pending changes nothing.
  EXPECT_FALSE(r.confirm("g"));
  EXPECT_EQ(r.sync_state("g"), GroupRelaySyncState::Unregistered);
  EXPECT_EQ(r.record_sent("g", 10), 1u);
  // The return value counts the sends awaiting confirmation, and the later send replaces the time.
  // That is why nothing is due at 19, although the first send was at 10.
  EXPECT_EQ(r.record_sent("g", 20), 2u);
  EXPECT_EQ(r.sync_state("g"), GroupRelaySyncState::Pending);
  EXPECT_EQ(r.registrations_due(19), (std::vector<std::pair<std::string, std::uint32_t>>{}));
  EXPECT_EQ(r.registrations_due(20), (std::vector<std::pair<std::string, std::uint32_t>>{{"g", 2u}}));
  EXPECT_TRUE(r.confirm("g"));
  EXPECT_EQ(r.sync_state("g"), GroupRelaySyncState::Synced);
  EXPECT_TRUE(r.forget("g"));
  // forget reports whether there was anything to drop.
  EXPECT_FALSE(r.forget("g"));
  EXPECT_EQ(r.sync_state("g"), GroupRelaySyncState::Unregistered);
}

TEST(RelayRegistrations, TakeAllListsSyncedThenPendingOnce) {
  RelayRegistrations r;
  r.record_sent("b", 1);
  (void)r.confirm("b");
  r.record_sent("b", 2);  // synced and pending again
  r.record_sent("a", 3);
  r.record_sent("z", 3);
  (void)r.confirm("z");
  // b is both synced and pending yet appears once, in the synced part; a was never confirmed and
  // comes last.
  EXPECT_EQ(r.take_all(), (std::vector<std::string>{"b", "z", "a"}));
  EXPECT_FALSE(r.has_pending());
  EXPECT_TRUE(r.relay_synced_groups().empty());
}

TEST(RelayRegistrations, CapabilitiesSkipEmptyAndOversizedAndStopAtSixtyFour) {
  std::vector<std::string> announced;
  announced.push_back("");
  announced.push_back(std::string(129, 'x'));
  announced.push_back(std::string(128, 'y'));
  for (int i = 0; i < 67; ++i) announced.push_back("cap-" + std::to_string(i));
  announced.insert(announced.begin() + 5, "cap-0");  // a repeat counts among the 64
  RelayRegistrations r;
  // The empty and the 129 character entries use up no place. The 128 character one is first, cap-0
  // second, cap-1 third and the repeated cap-0 fourth, so cap-n from 2 on takes place n + 3 and
  // cap-61 is the 64th. The repeat leaves 63 distinct names.
  EXPECT_EQ(r.set_capabilities(announced), 64u);
  EXPECT_EQ(r.relay_capabilities().size(), 63u);
  EXPECT_TRUE(r.has_capability(std::string(128, 'y')));
  EXPECT_FALSE(r.has_capability(std::string(129, 'x')));
  EXPECT_TRUE(r.has_capability("cap-61"));
  EXPECT_FALSE(r.has_capability("cap-62"));
  // Replaced as a whole.
  const std::vector<std::string> next{std::string(kGroupDeliveryCapability)};
  r.set_capabilities(next);
  EXPECT_EQ(r.relay_capabilities().size(), 1u);
}

TEST(ReplicationBudgets, DirectedFramesCountPerEpochAndWholeRosterSendsReset) {
  ReplicationBudgets b;
  // A group without an entry reads as spent, so a whole-roster send has to open its budget first.
  EXPECT_TRUE(b.spent("g", 1));  // no entry yet
  EXPECT_EQ(b.note_group_send("g", 1, true), 0u);
  EXPECT_FALSE(b.spent("g", 1));
  for (std::uint32_t n = 1; n <= 255; ++n) ASSERT_EQ(b.note_group_send("g", 1, false), n);
  EXPECT_FALSE(b.spent("g", 1));
  // The 256th directed frame is the one that spends the budget; after 255 it is still open.
  EXPECT_EQ(b.note_group_send("g", 1, false), 256u);
  EXPECT_TRUE(b.spent("g", 1));
  // Another epoch than the one counted is not spent; a send at it restarts the count.
  EXPECT_FALSE(b.spent("g", 2));
  EXPECT_EQ(b.note_group_send("g", 2, false), 1u);
  EXPECT_EQ(b.note_group_send("g", 2, true), 0u);
  b.erase("g");
  // Erasing brings back the state of having no entry, which reads as spent.
  EXPECT_TRUE(b.spent("g", 2));
}

}  // namespace
}  // namespace kestrane::group_delivery
