// The journal's data sync failing: what the seam leaves on disk, and that a
// later sync never passes for one that failed.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "file_store/journal_sync_faults.h"
#include "file_store/store_journal.h"
#include "store_fixture.h"

namespace kestrane::file_store {
namespace {

using testing::read_file;

constexpr const char* kSyncedJournal = "test.journal";

class JournalSyncTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  void SetUp() override { fs::create_directories(root()); }
  void TearDown() override { fail_journal_syncs(0, false); }

  // Power is lost now: every sync from here fails with its pages dropped,
  // so the closing checkpoint writes nothing.
  static void lose_power(std::unique_ptr<StoreJournal>& journal) {
    fail_journal_syncs(kEveryJournalSync, true);
    journal.reset();
    fail_journal_syncs(0, false);
  }

  // The records the store holds after a fresh open, by relative path.
  std::map<std::string, std::string> reopened() {
    StoreJournal journal(root(), kSyncedJournal, env_);
    EXPECT_TRUE(journal.open());
    journal.close();
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with(kSyncedJournal)) continue;
      const auto bytes = read_file(e.path());
      out[e.path().lexically_relative(root()).generic_string()] = std::string(bytes.begin(), bytes.end());
    }
    return out;
  }

  std::unique_ptr<StoreJournal> open_journal() {
    auto journal = std::make_unique<StoreJournal>(root(), kSyncedJournal, env_);
    EXPECT_TRUE(journal->open());
    return journal;
  }

  testing::ScratchDir scratch_{"kestrane-journal", kestrane::testing::memory_temp_directory()};
  base::FakeEnv env_;
};

TEST_F(JournalSyncTest, ADroppedSyncLeavesWhatTheLastGoodSyncCovered) {
  auto journal = open_journal();
  ASSERT_TRUE(journal->write(root() / "t_a" / "k_1", base::to_bytes("one")));
  ASSERT_TRUE(journal->commit());
  ASSERT_TRUE(journal->write(root() / "t_a" / "k_2", base::to_bytes("two")));
  const std::uint64_t before = journal_syncs_attempted();
  fail_journal_syncs(1, true);
  EXPECT_FALSE(journal->commit());
  EXPECT_EQ(journal_syncs_attempted(), before + 1);
  lose_power(journal);
  EXPECT_EQ(reopened(), (std::map<std::string, std::string>{{"t_a/k_1", "one"}}));
}

TEST_F(JournalSyncTest, ASyncAfterAFailedOneCoversWhatTheFailedOneShouldHave) {
  for (const bool drop : {false, true}) {
    for (const bool by_checkpoint : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (drop ? "pages dropped" : "pages kept") << ", then a "
                                        << (by_checkpoint ? "checkpoint" : "commit"));
      fs::remove_all(root());
      fs::create_directories(root());
      auto journal = open_journal();
      ASSERT_TRUE(journal->write(root() / "t_a" / "k_1", base::to_bytes("one")));
      ASSERT_TRUE(journal->commit());
      ASSERT_TRUE(journal->write(root() / "t_a" / "k_2", base::to_bytes("two")));
      fail_journal_syncs(1, drop);
      EXPECT_FALSE(journal->commit());
      EXPECT_TRUE(journal->uncommitted()) << "a failed sync leaves its writes owed";
      ASSERT_TRUE(journal->write(root() / "t_a" / "k_3", base::to_bytes("three")));
      // The next try fails as well: still nothing counts as synced.
      fail_journal_syncs(1, drop);
      EXPECT_FALSE(by_checkpoint ? journal->checkpoint() : journal->commit());
      ASSERT_TRUE(by_checkpoint ? journal->checkpoint() : journal->commit());
      lose_power(journal);
      EXPECT_EQ(reopened(),
                (std::map<std::string, std::string>{{"t_a/k_1", "one"}, {"t_a/k_2", "two"}, {"t_a/k_3", "three"}}));
    }
  }
}

// A record too large for the journal goes straight to its file, after a
// sync of everything taken before it but with no checkpoint (which would
// cost a sync per record held): power lost right after it never leaves the
// file ahead of the journal, and a value the journal held for the same
// record never comes back over it.
TEST_F(JournalSyncTest, ALargeRecordReachesItsFileAfterEverythingBeforeIt) {
  const base::Bytes large(kJournalRecordLimit + 1, 'L');
  struct Case {
    const char* what;
    // What the journal took for the record before (none: nothing).
    std::optional<const char*> before;
    bool committed_after;
  } cases[] = {
      {"beside records held unsynced", std::nullopt, false},
      {"over a value the journal holds", "small", true},
      {"over a removal the journal holds", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    fs::create_directories(root());
    auto journal = open_journal();
    const fs::path target = root() / "t_b" / "k_large";
    if (c.before) {
      ASSERT_TRUE(journal->write(target, base::to_bytes("old")));
      ASSERT_TRUE(journal->checkpoint());
      if (*c.before) {
        ASSERT_TRUE(journal->write(target, base::to_bytes(*c.before)));
      } else {
        ASSERT_TRUE(*journal->remove(target));
      }
      ASSERT_TRUE(journal->commit());
    }
    ASSERT_TRUE(journal->write(root() / "t_a" / "k_awaited", base::to_bytes("awaited")));
    ASSERT_TRUE(journal->write(root() / "t_a" / "k_unawaited", base::to_bytes("unawaited"), false));
    ASSERT_TRUE(journal->write(target, large));
    if (!c.before) {
      EXPECT_TRUE(journal->held(root() / "t_a" / "k_awaited")) << "checkpointed for one large record";
    }
    EXPECT_EQ(read_file(target), large);
    if (c.committed_after) {
      ASSERT_TRUE(journal->commit());
    }
    lose_power(journal);
    const auto kept = reopened();
    auto value = [&](const char* path) {
      const auto it = kept.find(path);
      return it == kept.end() ? std::string("(missing)") : it->second;
    };
    EXPECT_TRUE(value("t_b/k_large") == std::string(large.begin(), large.end()))
        << "the large record is " << value("t_b/k_large").substr(0, 16);
    EXPECT_EQ(value("t_a/k_awaited"), "awaited");
    EXPECT_EQ(value("t_a/k_unawaited"), "unawaited");
  }
}

// The paired store's records ride along: the journal written again names
// its guest ahead of them.
TEST_F(JournalSyncTest, WrittenAgainTheJournalKeepsItsGuestsRecords) {
  const fs::path guest = scratch_.path() / "guest";
  fs::create_directories(guest);
  JournalLink link{};
  link.fill(4);
  auto journal = open_journal();
  ASSERT_TRUE(journal->attach_guest(guest, link));
  ASSERT_TRUE(journal->write(guest / "c_a" / "e_1", base::to_bytes("guest"), true, JournalSide::Guest));
  ASSERT_TRUE(journal->write(root() / "t_a" / "k_1", base::to_bytes("own")));
  fail_journal_syncs(1, true);
  EXPECT_FALSE(journal->commit());
  ASSERT_TRUE(journal->commit());
  lose_power(journal);
  StoreJournal replayed(root(), kSyncedJournal, env_);
  ASSERT_TRUE(replayed.open());
  EXPECT_TRUE(*replayed.place_pending_guest(guest, link));
  EXPECT_EQ(read_file(root() / "t_a" / "k_1"), base::to_bytes("own"));
  EXPECT_EQ(read_file(guest / "c_a" / "e_1"), base::to_bytes("guest"));
}

}  // namespace
}  // namespace kestrane::file_store
