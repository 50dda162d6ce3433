// A group change is made whole: its writes wait for the commit, go as one
// record first, and what a failure or crash cuts short is finished at the
// next start, its frames handed over again.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mls/group_change.h"
#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;

// Each test starts with A alone in the group at epoch 0, so epoch 1 is the sign that adding B took
// effect.
struct GroupChangePair : ::testing::Test {
  Install a{11}, b{12};
  std::string group_id;
  std::vector<OutboundFrame> sent;

  void SetUp() override {
    auto info = a.mls->create_group("friends");
    ASSERT_TRUE(info.has_value()) << info.error().display();
    group_id = info->group_id;
  }
  // The first `value()` unwraps the result, the second the optional, so a missing group throws and
  // cannot pass for epoch 0.
  std::uint64_t epoch_at(Install& i) { return i.mls->group_info(group_id).value().value().epoch; }
  // A adds B with its writes held; the frame a caller would send with it.
  MlsResult<void> add_b_held() {
    const base::Bytes package = b.key_package();
    a.mls->hold_writes();
    auto added = a.mls->add_member(group_id, b.id(), package);
    // An ASSERT would not compile here: it returns without a value, and this function returns a
    // result.
    EXPECT_TRUE(added.has_value());
    return a.mls->commit_held_writes({OutboundFrame{b.id(), "the Welcome"}},
                                     [this](const OutboundFrame& f) { sent.push_back(f); });
  }
};

TEST_F(GroupChangePair, HeldWritesWaitForTheCommitAndGoWithTheirFrames) {
  const base::Bytes package = b.key_package();
  // Creating the group in SetUp wrote records too; with the counts cleared, the zero below speaks
  // for the add alone.
  a.storage->reset_counts();
  a.mls->hold_writes();
  ASSERT_TRUE(a.mls->add_member(group_id, b.id(), package).has_value());
  EXPECT_EQ(a.storage->writes, 0) << "nothing reaches the store while held";
  EXPECT_EQ(epoch_at(a), 1u) << "the holder reads what it holds";
  ASSERT_TRUE(a.mls->commit_held_writes({OutboundFrame{b.id(), "one"}, OutboundFrame{b.id(), "two"}},
                                        [this](const OutboundFrame& f) { sent.push_back(f); }));
  EXPECT_EQ(sent, (std::vector<OutboundFrame>{{b.id(), "one"}, {b.id(), "two"}}));
  EXPECT_GT(a.storage->writes, 1);
  EXPECT_EQ(a.storage->count(kGroupChangeLabel), 0u) << "a finished change leaves no record";
  a.restart();
  EXPECT_EQ(epoch_at(a), 1u);
}

TEST_F(GroupChangePair, AChangeCutShortIsFinishedAtTheNextStart) {
  // The change's own record is written; the third of the group's records is
  // not, as by a process that ended there.
  a.storage->failing_labels = {"group_context"};
  // The commit reports success although a group record failed, because the change record was
  // already stored by then.
  ASSERT_TRUE(add_b_held());
  a.storage->failing_labels.clear();
  EXPECT_EQ(a.storage->count(kGroupChangeLabel), 1u);
  EXPECT_EQ(sent.size(), 1u) << "the change is durable: its frame goes";

  // The second install has the same number and storage but none of A's memory, which makes it a
  // fresh start after the cut.
  Install again(11, a.storage);
  EXPECT_EQ(epoch_at(again), 1u);
  EXPECT_EQ(again.mls->group_info(group_id).value()->members.size(), 2u);
  ASSERT_TRUE(again.mls->has_unfinished_changes());
  std::vector<OutboundFrame> resent;
  // The frame already went out once at the commit, so a recipient may see it twice. The record is
  // gone only after this call.
  again.mls->send_unfinished_changes([&](const OutboundFrame& f) {
    resent.push_back(f);
    return true;
  });
  EXPECT_EQ(resent, (std::vector<OutboundFrame>{{b.id(), "the Welcome"}}));
  EXPECT_FALSE(again.mls->has_unfinished_changes());
  EXPECT_EQ(again.storage->count(kGroupChangeLabel), 0u);
}

TEST_F(GroupChangePair, ARecordedChangeIsWrittenBeforeItsGroupIsReadFromStorageAgain) {
  a.storage->failing_labels = {"group_context"};
  ASSERT_TRUE(add_b_held());
  a.storage->failing_labels.clear();
  // Groups enough to push it out of memory.
  for (std::size_t i = 0; i < kLoadedGroupsMax; ++i) ASSERT_TRUE(a.mls->create_group("filler").has_value());
  // Storage still had the old group_context when the group was pushed out. Epoch 1 can only come
  // from the change record, applied before the read.
  EXPECT_EQ(epoch_at(a), 1u);
  EXPECT_EQ(a.storage->count(kGroupChangeLabel), 0u);
}

TEST_F(GroupChangePair, AChangeThatCannotBeRecordedChangesNothing) {
  a.storage->fail_labels = {std::string(kGroupChangeLabel)};
  EXPECT_FALSE(add_b_held());
  EXPECT_TRUE(sent.empty());
  // The add had already moved the group in memory to epoch 1, so the failed commit has to undo
  // that as well.
  EXPECT_EQ(epoch_at(a), 0u) << "memory is back at what storage holds";
  a.restart();
  EXPECT_EQ(epoch_at(a), 0u);
}

TEST_F(GroupChangePair, AWriteOnAnotherThreadIsNotHeld) {
  a.mls->hold_writes();
  a.storage->reset_counts();
  // The hold belongs to the thread that called `hold_writes`. The join comes before the count is
  // read, so the two threads never touch it at once.
  std::thread([&] { ASSERT_TRUE(a.mls->generate_key_package().has_value()); }).join();
  EXPECT_GT(a.storage->writes, 0);
  ASSERT_TRUE(a.mls->commit_held_writes({}, {}));
}

TEST(GroupChangeRecord, ReadsBackAndRefusesWhatIsNotOne) {
  // A write without a value must come back as no value, not as empty bytes. The frames share a
  // recipient or a body in pairs, so a mixed-up order or pairing would show.
  const GroupChange change{{HeldWrite{"tree", "k1", base::Bytes{1, 2, 3}}, HeldWrite{"gone", "k2", std::nullopt}},
                           {OutboundFrame{"kst1one", "__GRP_MLS_COMMIT__{}"}, OutboundFrame{"kst1two", "welcome"},
                            OutboundFrame{"kst1two", "__GRP_MLS_COMMIT__{}"}}};
  const base::Bytes bytes = change.encode();
  auto read = GroupChange::decode(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->writes.size(), 2u);
  EXPECT_EQ(read->writes[0].value, (base::Bytes{1, 2, 3}));
  EXPECT_FALSE(read->writes[1].value.has_value());
  EXPECT_EQ(read->frames, change.frames);
  base::Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(GroupChange::decode(longer).has_value());
  base::Bytes other_version = bytes;
  // The first byte is the version, and a record marked 2 is refused, not read as far as it goes.
  other_version[0] = 2;
  EXPECT_FALSE(GroupChange::decode(other_version).has_value());
  EXPECT_EQ(group_change_number(group_change_key(42)), 42u);
  EXPECT_FALSE(group_change_number("42").has_value());
}

}  // namespace
}  // namespace kestrane::mls
