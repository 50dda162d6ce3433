// A journal that is there but cannot be read, or is gone or cut short:
// before the first checkpoint (the journal is then the whole store), after
// one, and after a clean close (the journal then holds nothing). Wherever
// something may have been lost the opening names the store, changes
// nothing and names a way on that keeps the identity; wherever nothing can
// have been, the store opens with everything it held.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "store_fixture.h"
#include "testing/killed_child.h"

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
  fs::path marker() const { return fs::path(journal().native() + ".id"); }
};

enum class Life { KilledBeforeCheckpoint, KilledAfterCheckpoint, ClosedCleanly };

const char* life_name(Life life) {
  switch (life) {
    case Life::KilledBeforeCheckpoint: return "killed before any checkpoint";
    case Life::KilledAfterCheckpoint: return "killed after a checkpoint";
    case Life::ClosedCleanly: return "closed cleanly";
  }
  return "";
}

class JournalDamageTest : public ::testing::Test {
 public:
  std::expected<FileStores, FileStoreError> open(const Roots& roots, std::uint8_t key = 0x42) {
    return open_file_stores(roots.mls, roots.state, testing::test_key(key), testing::kAppId, testing::kUserId, env_);
  }

  // A device's life in a child process: each record committed as a host
  // call would, then one that nothing waits on (the unsynced tail); then
  // SIGKILL with all of it in the journal, or a clean close.
  void live(const Roots& roots, Life life, std::uint8_t key = 0x42) {
    // Each life draws other random bytes (its journal's id among them).
    std::array<std::uint8_t, 64> skip{};
    env_->random_bytes(skip);
    const auto child = kestrane::testing::fork_reporting_child([&](int) {
      auto stores = open(roots, key);
      if (!stores) _exit(2);
      if (!stores->mls->store("identity", "self", base::to_bytes("signing key"))) _exit(3);
      for (int i = 0; i < kRecords; ++i) {
        if (life == Life::KilledAfterCheckpoint && i == kRecords / 2 && !stores->state->checkpoint()) _exit(4);
        if (!stores->state->store("outbox", "m" + std::to_string(i), base::to_bytes("queued"))) _exit(5);
        if (!commit_file_stores(*stores->mls, *stores->state)) _exit(6);
      }
      if (!stores->state->store_unawaited("seen", "tail", base::to_bytes("unsynced"))) _exit(7);
      if (life == Life::ClosedCleanly) {
        release_file_store_locks(*stores->mls, *stores->state);
        _exit(0);
      }
      ::kill(::getpid(), SIGKILL);
      _exit(8);
    });
    ASSERT_GE(child.pid, 0);
    ::close(child.from_child);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (life == Life::ClosedCleanly) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
  }

  Roots roots(const std::string& name) const { return {scratch_.path() / name / "mls", scratch_.path() / name / "state"}; }

 protected:
  testing::ScratchDir scratch_{"kestrane-journal", kestrane::testing::memory_temp_directory()};
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
};

// Where each entry of the journal's epoch starts, and where the last ends.
std::vector<std::size_t> entry_offsets(const base::Bytes& journal, std::size_t* end = nullptr) {
  auto contents = read_journal(journal);
  std::vector<std::size_t> out;
  if (!contents) return out;
  std::size_t at = kJournalFileHeader;
  for (std::size_t i = 0; i < contents->entries.size(); ++i) {
    out.push_back(at);
    const std::uint32_t length = journal[at + 4] | journal[at + 5] << 8 | journal[at + 6] << 16 | journal[at + 7] << 24;
    at += 16 + length;
  }
  if (end) *end = at;
  return out;
}

// Cuts the journal at `fraction` of the way from `from` to `to`.
void cut_journal(const Roots& r, std::size_t from, std::size_t to, double fraction) {
  auto bytes = read_file(r.journal());
  const auto cut = from + static_cast<std::size_t>(static_cast<double>(to - from) * fraction);
  ASSERT_LE(cut, bytes.size());
  bytes.resize(cut);
  write_file(r.journal(), bytes);
}

// The killed lives leave one entry past what was synced: the tail.
std::size_t synced_end_of(const Roots& r) {
  const auto at = entry_offsets(read_file(r.journal()));
  return at.empty() ? kJournalFileHeader : at.back();
}

std::size_t data_end_of(const Roots& r) {
  std::size_t end = kJournalFileHeader;
  entry_offsets(read_file(r.journal()), &end);
  return end;
}

TEST_F(JournalDamageTest, ADamagedJournalIsReportedAndNeverReplaced) {
  // What a row expects after a clean close, where the journal held nothing.
  enum class Clean { Opens, Refused, NoEntries };
  struct Case {
    const char* what;
    std::function<void(JournalDamageTest&, const Roots&)> damage;
    const char* names;  // what the error must say (null: it opens, every synced record there)
    Clean after_clean_close;
  };
  auto cut_in_synced = [](double fraction) {
    return [fraction](JournalDamageTest&, const Roots& r) {
      cut_journal(r, kJournalFileHeader, synced_end_of(r), fraction);
    };
  };
  auto cut_in_tail = [](double fraction) {
    return [fraction](JournalDamageTest&, const Roots& r) { cut_journal(r, synced_end_of(r), data_end_of(r), fraction); };
  };
  constexpr const char* kCut = "entries it had synced are missing";
  const Case cases[] = {
      {"undamaged", [](JournalDamageTest&, const Roots&) {}, nullptr, Clean::Opens},
      {"a header bit flipped",
       [](JournalDamageTest&, const Roots& r) {
         auto bytes = read_file(r.journal());
         bytes[10] ^= 0x04;
         write_file(r.journal(), bytes);
       },
       "its header is damaged", Clean::Opens},
      {"an entry flipped with synced entries after it",
       [](JournalDamageTest&, const Roots& r) {
         auto bytes = read_file(r.journal());
         const auto at = entry_offsets(bytes);
         ASSERT_GE(at.size(), 4u);
         bytes[at[at.size() - 4] + 20] ^= 0x01;
         write_file(r.journal(), bytes);
       },
       "is damaged, and a later entry shows it was synced", Clean::NoEntries},
      {"an entry cut short with synced entries after it",
       [](JournalDamageTest&, const Roots& r) {
         auto bytes = read_file(r.journal());
         const auto at = entry_offsets(bytes);
         ASSERT_GE(at.size(), 4u);
         const std::size_t cut = at[at.size() - 4] + 4;
         bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.begin() + static_cast<std::ptrdiff_t>(cut + 9));
         write_file(r.journal(), bytes);
       },
       "is damaged, and a later entry shows it was synced", Clean::NoEntries},
      // The file cut, as a copy or a restore that stopped part-way does:
      // nothing is left after the cut to show what was synced.
      {"cut right after its header", cut_in_synced(0), kCut, Clean::NoEntries},
      {"cut a quarter into what was synced", cut_in_synced(0.25), kCut, Clean::NoEntries},
      {"cut half-way into what was synced", cut_in_synced(0.5), kCut, Clean::NoEntries},
      {"cut three quarters into what was synced", cut_in_synced(0.75), kCut, Clean::NoEntries},
      {"cut a byte short of what was synced",
       [](JournalDamageTest&, const Roots& r) {
         auto bytes = read_file(r.journal());
         bytes.resize(synced_end_of(r) - 1);
         write_file(r.journal(), bytes);
       },
       kCut, Clean::NoEntries},
      {"cut where the unsynced tail starts", cut_in_tail(0), nullptr, Clean::NoEntries},
      {"cut half-way into the unsynced tail", cut_in_tail(0.5), nullptr, Clean::NoEntries},
      {"the journal deleted", [](JournalDamageTest&, const Roots& r) { fs::remove(r.journal()); },
       "it is missing or empty, but this store had one", Clean::Opens},
      {"the journal emptied", [](JournalDamageTest&, const Roots& r) { write_file(r.journal(), {}); },
       "it is missing or empty, but this store had one", Clean::Opens},
      // Paired, the MLS store's writes ride on the state store's journal: its
      // own was emptied into its files and holds nothing.
      {"the MLS store's journal deleted",
       [](JournalDamageTest&, const Roots& r) { fs::remove(r.mls_dir() / kMlsJournalFile); }, nullptr, Clean::Opens},
      {"another device's journal in its place",
       [](JournalDamageTest& t, const Roots& r) {
         const Roots other = t.roots("other");
         t.live(other, Life::KilledBeforeCheckpoint, 0x43);
         fs::copy_file(other.journal(), r.journal(), fs::copy_options::overwrite_existing);
         fs::remove_all(other.mls.parent_path());
       },
       "it was written for another store", Clean::Refused},
      {"the MLS root wiped while the state is still journaled",
       [](JournalDamageTest&, const Roots& r) { fs::remove_all(r.mls); }, "holds no identity for this account",
       Clean::Refused},
  };
  for (const Life life : {Life::KilledBeforeCheckpoint, Life::KilledAfterCheckpoint, Life::ClosedCleanly}) {
    const bool clean = life == Life::ClosedCleanly;
    for (const auto& c : cases) {
      if (clean && c.after_clean_close == Clean::NoEntries) continue;
      SCOPED_TRACE(::testing::Message() << c.what << ", " << life_name(life));
      const Roots r = roots("device");
      fs::remove_all(r.mls.parent_path());
      live(r, life);
      c.damage(*this, r);
      const bool opens = clean ? c.after_clean_close == Clean::Opens : c.names == nullptr;
      auto reopened = open(r);
      if (opens) {
        if (!reopened) {
          ADD_FAILURE() << "refused: " << reopened.error().display();
          continue;
        }
        for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(*reopened->state->load("outbox", "m" + std::to_string(i)));
        EXPECT_TRUE(*reopened->mls->load("identity", "self"));
        release_file_store_locks(*reopened->mls, *reopened->state);
        // What it opened with it keeps: the next opening takes it as it is.
        auto again = open(r);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_TRUE(*again->mls->load("identity", "self"));
        release_file_store_locks(*again->mls, *again->state);
        continue;
      }
      if (reopened) {
        ADD_FAILURE() << "opened over the damage";
        release_file_store_locks(*reopened->mls, *reopened->state);
        continue;
      }
      const std::string text = reopened.error().display();
      if (c.names) {
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
      }
      // What is on disk, not what the host configured.
      if (c.after_clean_close != Clean::Refused || text.find("for another store") != std::string::npos) {
        EXPECT_EQ(reopened.error().kind(), FileStoreError::Kind::JournalUnusable) << text;
      }
      EXPECT_TRUE(text.find(r.state.string()) != std::string::npos || text.find(r.mls.string()) != std::string::npos)
          << "the error names the store: " << text;
      // Refused again, the same way: the opening replaced nothing.
      auto again = open(r);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().display(), text);
    }
  }
}

// Where the journal may have held what the files lack, the refusal says so
// and names the way on that keeps the identity: the files to delete to open
// with what the record files hold. Taken, it opens; the identity stays once
// a checkpoint wrote it there, and what only the journal held is gone.
TEST_F(JournalDamageTest, TheRefusalNamesAWayOnThatKeepsTheIdentity) {
  struct Case {
    const char* what;
    std::function<void(const Roots&)> damage;
    bool journal_there;
  };
  const Case cases[] = {
      {"the journal deleted", [](const Roots& r) { fs::remove(r.journal()); }, false},
      {"its header damaged",
       [](const Roots& r) {
         auto bytes = read_file(r.journal());
         bytes[10] ^= 0x04;
         write_file(r.journal(), bytes);
       },
       true},
      {"cut short", [](const Roots& r) { cut_journal(r, kJournalFileHeader, synced_end_of(r), 0.5); }, true},
  };
  for (const Life life : {Life::KilledBeforeCheckpoint, Life::KilledAfterCheckpoint}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << life_name(life));
      const Roots r = roots("way-on");
      fs::remove_all(r.mls.parent_path());
      live(r, life);
      c.damage(r);
      auto refused = open(r);
      if (refused) {
        ADD_FAILURE() << "opened over the damage";
        release_file_store_locks(*refused->mls, *refused->state);
        continue;
      }
      const std::string text = refused.error().display();
      EXPECT_NE(text.find("may be only in it"), std::string::npos) << "says what may be lost: " << text;
      EXPECT_NE(text.find(r.state_dir().string() + " cannot be opened"), std::string::npos) << text;
      EXPECT_NE(text.find("delete " + std::string(c.journal_there ? "it and " : "") + r.marker().filename().string()),
                std::string::npos)
          << "names what to delete: " << text;
      EXPECT_EQ(text.find("start afresh"), std::string::npos) << "offers no new identity: " << text;
      fs::remove(r.journal());
      fs::remove(r.marker());
      auto opened = open(r);
      ASSERT_TRUE(opened) << opened.error().display();
      const bool checkpointed = life == Life::KilledAfterCheckpoint;
      EXPECT_EQ(opened->mls->load("identity", "self")->has_value(), checkpointed);
      for (int i = 0; i < kRecords; ++i)
        EXPECT_EQ(opened->state->load("outbox", "m" + std::to_string(i))->has_value(), checkpointed && i < kRecords / 2)
            << i;
      release_file_store_locks(*opened->mls, *opened->state);
    }
  }
}

}  // namespace
}  // namespace kestrane::file_store
