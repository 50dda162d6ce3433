// The journal's data sync failing: what the seam leaves on disk, and that a
// later sync never passes for one that failed.

#include <gtest/gtest.h>

#include <map>

#include "file_store/journal_sync_faults.h"
#include "file_store/store_journal.h"
#include "store_fixture.h"

namespace kestrane::file_store {
namespace {

using testing::read_file;

constexpr const char* kJournalName = "test.journal";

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
    StoreJournal journal(root(), kJournalName, env_);
    EXPECT_TRUE(journal.open());
    journal.close();
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (!e.is_regular_file() || e.path().filename() == kJournalName) continue;
      const auto bytes = read_file(e.path());
      out[e.path().lexically_relative(root()).generic_string()] = std::string(bytes.begin(), bytes.end());
    }
    return out;
  }

  std::unique_ptr<StoreJournal> open_journal() {
    auto journal = std::make_unique<StoreJournal>(root(), kJournalName, env_);
    EXPECT_TRUE(journal->open());
    return journal;
  }

  testing::ScratchDir scratch_;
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

}  // namespace
}  // namespace kestrane::file_store
