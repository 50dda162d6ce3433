// A journal that is there but cannot be read, before the first checkpoint
// (the journal is then the whole store) and after one: the opening names the
// store and changes nothing, never a new identity over it nor a silent loss.

#include <gtest/gtest.h>

#include <functional>

#include "file_store/journal_sync_faults.h"
#include "store_fixture.h"

namespace kestrane::file_store {
namespace {

using testing::read_file;
using testing::write_file;

constexpr int kRecords = 6;

struct Roots {
  fs::path mls;
  fs::path state;
  fs::path state_dir() const { return state / derive_storage_namespace(testing::kAppId, testing::kUserId); }
  fs::path mls_dir() const { return mls / derive_storage_namespace(testing::kAppId, testing::kUserId); }
  fs::path journal() const { return state_dir() / kStateJournalFile; }
};

class JournalDamageTest : public ::testing::Test {
 public:
  void TearDown() override { fail_journal_syncs(0, false); }

  std::expected<FileStores, FileStoreError> open(const Roots& roots, std::uint8_t key = 0x42) {
    return open_file_stores(roots.mls, roots.state, testing::test_key(key), testing::kAppId, testing::kUserId, env_);
  }

  // A device's life, each record committed as a host call would, killed
  // with all of it in the journal: the closing checkpoint never happens.
  void live_and_die(const Roots& roots, bool checkpointed, std::uint8_t key = 0x42) {
    auto stores = open(roots, key);
    ASSERT_TRUE(stores) << stores.error().display();
    ASSERT_TRUE(stores->mls->store("identity", "self", base::to_bytes("signing key")));
    for (int i = 0; i < kRecords; ++i) {
      if (checkpointed && i == kRecords / 2) {
        ASSERT_TRUE(stores->state->checkpoint());
      }
      ASSERT_TRUE(stores->state->store("outbox", "m" + std::to_string(i), base::to_bytes("queued")));
      ASSERT_TRUE(commit_file_stores(*stores->mls, *stores->state));
    }
    fail_journal_syncs(kEveryJournalSync, false);
    release_file_store_locks(*stores->mls, *stores->state);
    fail_journal_syncs(0, false);
  }

  Roots roots(const std::string& name) const { return {scratch_.path() / name / "mls", scratch_.path() / name / "state"}; }

 protected:
  testing::ScratchDir scratch_{"kestrane-journal", kestrane::testing::memory_temp_directory()};
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
};

// Where each entry of the journal's epoch starts.
std::vector<std::size_t> entry_offsets(const base::Bytes& journal) {
  auto contents = read_journal(journal);
  std::vector<std::size_t> out;
  if (!contents) return out;
  std::size_t at = kJournalFileHeader;
  for (std::size_t i = 0; i < contents->entries.size(); ++i) {
    out.push_back(at);
    const std::uint32_t length = journal[at + 4] | journal[at + 5] << 8 | journal[at + 6] << 16 | journal[at + 7] << 24;
    at += 16 + length;
  }
  return out;
}

TEST_F(JournalDamageTest, ADamagedJournalIsReportedAndNeverReplaced) {
  struct Case {
    const char* what;
    std::function<void(JournalDamageTest&, const Roots&)> damage;
    const char* names;  // what the error must say
  };
  const Case cases[] = {
      {"undamaged", [](JournalDamageTest&, const Roots&) {}, nullptr},
      {"a header bit flipped",
       [](JournalDamageTest&, const Roots& r) {
         auto bytes = read_file(r.journal());
         bytes[10] ^= 0x04;
         write_file(r.journal(), bytes);
       },
       "its header is damaged"},
      {"an entry flipped with synced entries after it",
       [](JournalDamageTest&, const Roots& r) {
         auto bytes = read_file(r.journal());
         const auto at = entry_offsets(bytes);
         ASSERT_GE(at.size(), 3u);
         bytes[at[at.size() - 3] + 20] ^= 0x01;
         write_file(r.journal(), bytes);
       },
       "is damaged, and a later entry shows it was synced"},
      {"an entry cut short with synced entries after it",
       [](JournalDamageTest&, const Roots& r) {
         auto bytes = read_file(r.journal());
         const auto at = entry_offsets(bytes);
         ASSERT_GE(at.size(), 3u);
         const std::size_t cut = at[at.size() - 3] + 4;
         bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.begin() + static_cast<std::ptrdiff_t>(cut + 9));
         write_file(r.journal(), bytes);
       },
       "is damaged, and a later entry shows it was synced"},
      {"the journal deleted", [](JournalDamageTest&, const Roots& r) { fs::remove(r.journal()); },
       "it is missing or empty, but this store had one"},
      {"the journal emptied", [](JournalDamageTest&, const Roots& r) { write_file(r.journal(), {}); },
       "it is missing or empty, but this store had one"},
      {"the MLS store's journal deleted",
       [](JournalDamageTest&, const Roots& r) { fs::remove(r.mls_dir() / kMlsJournalFile); },
       "it is missing or empty, but this store had one"},
      {"another device's journal in its place",
       [](JournalDamageTest& t, const Roots& r) {
         const Roots other = t.roots("other");
         t.live_and_die(other, false, 0x43);
         fs::copy_file(other.journal(), r.journal(), fs::copy_options::overwrite_existing);
         fs::remove_all(other.mls.parent_path());
       },
       "it was written for another store"},
      {"the MLS root wiped while the state is still journaled",
       [](JournalDamageTest&, const Roots& r) { fs::remove_all(r.mls); }, "holds no identity for this account"},
  };
  for (const bool checkpointed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (checkpointed ? ", after a checkpoint" : ", before one"));
      const Roots r = roots("device");
      fs::remove_all(r.mls.parent_path());
      live_and_die(r, checkpointed);
      c.damage(*this, r);
      auto reopened = open(r);
      if (!c.names) {
        ASSERT_TRUE(reopened) << reopened.error().display();
        for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(*reopened->state->load("outbox", "m" + std::to_string(i)));
        EXPECT_TRUE(*reopened->mls->load("identity", "self"));
        release_file_store_locks(*reopened->mls, *reopened->state);
        continue;
      }
      if (reopened) {
        ADD_FAILURE() << "opened over the damage";
        release_file_store_locks(*reopened->mls, *reopened->state);
        continue;
      }
      const std::string text = reopened.error().display();
      EXPECT_NE(text.find(c.names), std::string::npos) << text;
      EXPECT_TRUE(text.find(r.state.string()) != std::string::npos || text.find(r.mls.string()) != std::string::npos)
          << "the error names the store: " << text;
      // Refused again, the same way: the opening replaced nothing.
      auto again = open(r);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().display(), text);
    }
  }
}

}  // namespace
}  // namespace kestrane::file_store
