// The journal in front of a store's record files: what a replay after a
// lost tail gives, what a damaged or foreign entry stops, and that the
// files are never ahead of the journal.

#include "file_store/store_journal.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <map>

#include "store_fixture.h"

namespace kestrane::file_store {
namespace {

using testing::read_file;
using testing::write_file;

constexpr const char* kJournalName = "test.journal";

// The records under `root` (not the journal), by relative path.
std::map<std::string, std::string> records_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The journal and the marker beside it are not records.
    if (!e.is_regular_file() || e.path().filename().string().starts_with(kJournalName)) continue;
    const auto bytes = read_file(e.path());
    out[e.path().lexically_relative(root).generic_string()] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

class StoreJournalTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  void SetUp() override { fs::create_directories(root()); }

  testing::ScratchDir scratch_;
  base::FakeEnv env_;
};

// After power loss the journal keeps some prefix of its bytes (at least
// what the last commit synced), its header says at most what that commit
// covered, and the files hold the last checkpoint: a replay of any prefix,
// cut at an entry or inside one, gives exactly the writes up to that point.
TEST_F(StoreJournalTest, AReplayOfAnyPrefixGivesTheWritesUpToIt) {
  StoreJournal journal(root(), kJournalName, env_);
  ASSERT_TRUE(journal.open());
  ASSERT_TRUE(journal.write(root() / "t_a" / "k_1", base::to_bytes("one")));
  ASSERT_TRUE(journal.write(root() / "t_a" / "k_2", base::to_bytes("two")));
  ASSERT_TRUE(journal.checkpoint());
  const auto settled = records_under(root());
  const fs::path settled_copy = scratch_.path() / "settled";
  copy_tree(root(), settled_copy);

  struct Step {
    const char* path;
    const char* value;  // null: removed
  } steps[] = {
      {"t_a/k_1", "one again"}, {"t_a/k_2", nullptr}, {"t_b/k_3", "three"}, {"t_a/k_1", "one thrice"},
      {"t_b/k_3", nullptr},     {"k_top", "top"},
  };
  std::vector<std::size_t> ends;
  std::vector<std::map<std::string, std::string>> states;
  // The header each commit left, which names what it synced.
  auto header_now = [&] {
    const base::Bytes file = read_file(root() / kJournalName);
    return base::Bytes(file.begin(), file.begin() + kJournalFileHeader);
  };
  std::vector<base::Bytes> headers{header_now()};
  auto state = settled;
  for (const auto& step : steps) {
    if (step.value) {
      ASSERT_TRUE(journal.write(root() / step.path, base::to_bytes(step.value)));
      state[step.path] = step.value;
    } else {
      ASSERT_TRUE(journal.remove(root() / step.path));
      state.erase(step.path);
    }
    ASSERT_TRUE(journal.commit());
    ends.push_back(journal.end_offset());
    states.push_back(state);
    headers.push_back(header_now());
    EXPECT_EQ(records_under(root()), settled) << "a record file moved before its checkpoint";
  }
  const base::Bytes bytes = read_file(root() / kJournalName);

  for (std::size_t i = 0; i <= ends.size(); ++i) {
    const std::size_t cut = i == 0 ? kJournalFileHeader : ends[i - 1];
    const auto& expected = i == 0 ? settled : states[i - 1];
    for (std::size_t torn : {std::size_t{0}, std::size_t{7}}) {
      if (cut + torn > bytes.size()) continue;
      SCOPED_TRACE(::testing::Message() << "cut after " << i << " entries, " << torn << " bytes torn");
      const fs::path copy = scratch_.path() / ("cut-" + std::to_string(i) + "-" + std::to_string(torn));
      copy_tree(settled_copy, copy);
      base::Bytes kept(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut + torn));
      std::copy(headers[i].begin(), headers[i].end(), kept.begin());
      write_file(copy / kJournalName, kept);
      StoreJournal replayed(copy, kJournalName, env_);
      ASSERT_TRUE(replayed.open());
      EXPECT_EQ(records_under(copy), expected);
      auto left = read_journal(read_file(copy / kJournalName));
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->entries.empty()) << "a replayed journal starts a new epoch";
    }
  }
}

// After a power loss the unsynced entries may survive in any subset (pages
// written back out of order): a hole among them ends the replay there, with
// no complaint, and a hole in what was synced is damage.
TEST_F(StoreJournalTest, OnlyAHoleInWhatWasSyncedIsDamage) {
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "the hole was synced" : "the hole was not synced");
    fs::remove_all(root());
    fs::create_directories(root());
    std::vector<std::size_t> starts;
    {
      StoreJournal journal(root(), kJournalName, env_);
      ASSERT_TRUE(journal.open());
      for (int i = 0; i < 6; ++i) {
        starts.push_back(journal.end_offset());
        ASSERT_TRUE(journal.write(root() / "t_a" / ("k_" + std::to_string(i)), base::to_bytes("v")));
        if (i < 2 || synced) {
          ASSERT_TRUE(journal.commit());
        }
      }
      copy_tree(root(), scratch_.path() / "lost");
    }
    const fs::path lost = scratch_.path() / "lost";
    auto bytes = read_file(lost / kJournalName);
    // The third entry's bytes never reached the disk; the later ones did.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(starts[2]),
              bytes.begin() + static_cast<std::ptrdiff_t>(starts[3]), 0);
    write_file(lost / kJournalName, bytes);
    StoreJournal replayed(lost, kJournalName, env_);
    auto opened = replayed.open();
    if (synced) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().text.find("a later entry shows it was synced"), std::string::npos) << opened.error().text;
    } else {
      ASSERT_TRUE(opened) << opened.error().text;
      EXPECT_EQ(records_under(lost), (std::map<std::string, std::string>{{"t_a/k_0", "v"}, {"t_a/k_1", "v"}}));
    }
    fs::remove_all(lost);
  }
}

TEST_F(StoreJournalTest, ReadsAndListingsSeeWhatItHoldsBeforeTheFiles) {
  JournalRoute journal(root(), kJournalName, env_);
  ASSERT_TRUE(journal.ready());
  ASSERT_TRUE(journal.write(root() / "t_a" / "k_gone", base::to_bytes("x"), true));
  ASSERT_TRUE(journal.checkpoint());
  ASSERT_TRUE(journal.write(root() / "t_a" / "k_new", base::to_bytes("new"), true));
  EXPECT_TRUE(*journal.remove(root() / "t_a" / "k_gone", true));
  EXPECT_FALSE(*journal.remove(root() / "t_a" / "k_never", true)) << "nothing to remove";
  auto read = journal.read(root() / "t_a" / "k_new", 1024);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, base::to_bytes("new"));
  EXPECT_EQ(journal.read(root() / "t_a" / "k_gone", 1024)->kind, CappedRead::Kind::Missing);
  EXPECT_EQ(journal.read(root() / "t_a" / "k_new", 2)->kind, CappedRead::Kind::OverCeiling);
  const auto held = journal.held_in(root() / "t_a");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_FALSE(held.at("k_gone"));
  EXPECT_EQ(*held.at("k_new"), base::to_bytes("new"));
  EXPECT_TRUE(journal.held_in(root() / "t_b").empty());
  EXPECT_TRUE(fs::exists(root() / "t_a" / "k_gone")) << "the file waits for the checkpoint";
  ASSERT_TRUE(journal.checkpoint());
  EXPECT_EQ(records_under(root()), (std::map<std::string, std::string>{{"t_a/k_new", "new"}}));
}

// An unawaited write or removal (the clock's stride, the seen set, the note
// that the host has an event) does not make a commit sync for it; the next
// commit that syncs covers it.
TEST_F(StoreJournalTest, AnUnawaitedWriteWaitsForTheNextSync) {
  StoreJournal journal(root(), kJournalName, env_);
  ASSERT_TRUE(journal.open());
  ASSERT_TRUE(journal.write(root() / "t_a" / "k_clock", base::to_bytes("1"), false));
  EXPECT_FALSE(journal.uncommitted());
  ASSERT_TRUE(journal.write(root() / "t_a" / "k_outbox", base::to_bytes("m")));
  EXPECT_TRUE(journal.uncommitted());
  ASSERT_TRUE(journal.commit());
  EXPECT_FALSE(journal.uncommitted());
  ASSERT_TRUE(journal.write(root() / "t_a" / "k_clock", base::to_bytes("2"), false));
  EXPECT_TRUE(*journal.remove(root() / "t_a" / "k_outbox", false));
  EXPECT_FALSE(journal.uncommitted());
  ASSERT_TRUE(journal.commit(CommitScope::Everything));
  // Either way the record is held and replayed like any other.
  journal.close();
  StoreJournal reopened(root(), kJournalName, env_);
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(read_file(root() / "t_a" / "k_clock"), base::to_bytes("2"));
  EXPECT_FALSE(fs::exists(root() / "t_a" / "k_outbox"));
}

// Held records stay bounded without any commit: past the hard bound a
// write checkpoints first.
TEST_F(StoreJournalTest, TheJournalStaysWithinItsBoundWithoutCommits) {
  StoreJournal journal(root(), kJournalName, env_);
  ASSERT_TRUE(journal.open());
  std::map<std::string, std::string> expected;
  const int writes = static_cast<int>(2 * kJournalHardBytes / (64 * 1024));
  for (int i = 0; i < writes; ++i) {
    const std::string path = "t_a/k_" + std::to_string(i % 8);
    const std::string value = std::to_string(i) + std::string(64 * 1024, 'v');
    ASSERT_TRUE(journal.write(root() / path, base::to_bytes(value)));
    expected[path] = value;
    EXPECT_LE(fs::file_size(root() / kJournalName), kJournalFileHeader + kJournalHardBytes);
  }
  // What a killed process leaves (the journal as it stands, the files as
  // the last checkpoint left them) replays to every write.
  const fs::path left = scratch_.path() / "left";
  copy_tree(root(), left);
  StoreJournal replayed(left, kJournalName, env_);
  ASSERT_TRUE(replayed.open());
  EXPECT_EQ(records_under(left), expected);
}

// The write that crosses the hard bound checkpoints and goes into the new
// epoch: the marker then says the journal holds a record, so a copy that
// lost its journal is refused rather than opened without that record.
TEST_F(StoreJournalTest, TheWriteThatCrossesTheBoundKeepsTheMarkerSayingRecords) {
  StoreJournal journal(root(), kJournalName, env_);
  ASSERT_TRUE(journal.open());
  const std::size_t record = 512 * 1024;
  int written = 0;
  for (std::size_t end = journal.end_offset(); end + record <= kJournalFileHeader + kJournalHardBytes; ++written) {
    ASSERT_TRUE(journal.write(root() / "t_a" / ("k_" + std::to_string(written)), base::Bytes(record, 'r')));
    end = journal.end_offset();
  }
  const fs::path crossing = root() / "t_a" / "k_crossing";
  ASSERT_TRUE(journal.write(crossing, base::Bytes(record, 'c')));
  ASSERT_TRUE(journal.commit());
  ASSERT_TRUE(journal.held(crossing)) << "the crossing write went into the new epoch";
  EXPECT_FALSE(fs::exists(crossing));

  const base::Bytes marker = read_file(root() / (std::string(kJournalName) + ".id"));
  ASSERT_GE(marker.size(), 4u);
  EXPECT_EQ(std::string(marker.begin(), marker.begin() + 4), "KSJI") << "the marker says the journal holds no record";
  const fs::path copy = scratch_.path() / "copy";
  copy_tree(root(), copy);
  fs::remove(copy / kJournalName);
  StoreJournal reopened(copy, kJournalName, env_);
  EXPECT_FALSE(reopened.open()) << "opened without the record only the journal held";
}

TEST_F(StoreJournalTest, ARecordOutsideTheStoreIsRefused) {
  StoreJournal journal(root(), kJournalName, env_);
  ASSERT_TRUE(journal.open());
  for (const fs::path& target : {scratch_.path() / "outside", root() / "a" / "b" / "c", root() / ".hidden"})
    EXPECT_FALSE(journal.write(target, base::to_bytes("x"))) << target;
}

// A paired store's records ride on this journal: one commit syncs both
// stores' writes, and what a killed process leaves for the guest waits,
// with the epoch that holds it, until the store it names is back.
TEST_F(StoreJournalTest, AGuestsRecordsReachOnlyTheStoreTheyNamed) {
  const fs::path guest = scratch_.path() / "guest";
  fs::create_directories(guest);
  JournalLink link{};
  link.fill(4);
  JournalLink other{};
  other.fill(5);
  {
    StoreJournal journal(root(), kJournalName, env_);
    ASSERT_TRUE(journal.open());
    ASSERT_TRUE(journal.attach_guest(guest, link));
    ASSERT_TRUE(journal.write(root() / "t_a" / "k_own", base::to_bytes("own")));
    ASSERT_TRUE(journal.write(guest / "c_a" / "e_1", base::to_bytes("guest"), true, JournalSide::Guest));
    EXPECT_FALSE(journal.write(root() / "c_a" / "e_2", base::to_bytes("x"), true, JournalSide::Guest))
        << "a guest path outside the guest's root";
    EXPECT_FALSE(journal.held(guest / "c_a" / "e_1")) << "the sides are apart";
    ASSERT_TRUE(journal.held(guest / "c_a" / "e_1", JournalSide::Guest));
    ASSERT_TRUE(journal.commit());
    EXPECT_FALSE(journal.uncommitted()) << "one commit covers both sides";
    // Killed here: the journal as it stands, no file written.
    copy_tree(root(), scratch_.path() / "left");
  }
  EXPECT_EQ(records_under(guest), (std::map<std::string, std::string>{{"c_a/e_1", "guest"}}))
      << "closing checkpoints the guest too";
  fs::remove_all(guest);
  fs::create_directories(guest);

  const fs::path left = scratch_.path() / "left";
  const auto journal_bytes = read_file(left / kJournalName);
  for (bool same : {false, true}) {
    SCOPED_TRACE(same ? "the store it named" : "another store");
    write_file(left / kJournalName, journal_bytes);
    StoreJournal replayed(left, kJournalName, env_);
    ASSERT_TRUE(replayed.open());
    EXPECT_EQ(records_under(left), (std::map<std::string, std::string>{{"t_a/k_own", "own"}}));
    EXPECT_TRUE(replayed.holds_pending_guest());
    EXPECT_FALSE(*replayed.place_pending_guest(guest, other));
    if (same) {
      EXPECT_TRUE(*replayed.place_pending_guest(guest, link));
      EXPECT_EQ(records_under(guest), (std::map<std::string, std::string>{{"c_a/e_1", "guest"}}));
      fs::remove_all(guest / "c_a");
    } else {
      // Closed without its guest: the guest's entries stay for a later opening.
      replayed.close();
      StoreJournal again(left, kJournalName, env_);
      ASSERT_TRUE(again.open());
      EXPECT_TRUE(again.holds_pending_guest());
      ASSERT_TRUE(again.attach_guest(guest, other));
      EXPECT_FALSE(again.holds_pending_guest()) << "attached to another store: dropped";
      again.close();
      EXPECT_TRUE(records_under(guest).empty());
    }
  }
}

// An entry with a valid checksum but a kind or path the store never writes.
constexpr std::uint64_t kEpoch = 7;

base::Bytes forged_entry(std::uint8_t kind, std::string_view path) {
  base::Bytes e = encode_journal_entry(JournalEntry{"t_x/k_y", base::to_bytes("v")}, kEpoch);
  base::Bytes body{kind, static_cast<std::uint8_t>(path.size()), static_cast<std::uint8_t>(path.size() >> 8)};
  body.insert(body.end(), path.begin(), path.end());
  body.push_back('v');
  base::Bytes out(e.begin(), e.begin() + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  const auto sum = XXH64(body.data(), body.size(), kEpoch);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(StoreJournalEntries, ReadingStopsAtTheFirstDamagedOrForeignEntry) {
  const base::Bytes a = encode_journal_entry(JournalEntry{"t_a/k_1", base::to_bytes("one")}, kEpoch);
  const base::Bytes b = encode_journal_entry(JournalEntry{"t_a/k_2", std::nullopt}, kEpoch);
  const base::Bytes older = encode_journal_entry(JournalEntry{"t_a/k_3", base::to_bytes("old")}, kEpoch - 1);
  auto join = [](std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const base::Bytes header = encode_journal_header(kEpoch);
  base::Bytes flipped = b;
  flipped.back() ^= 1;
  struct Case {
    const char* what;
    base::Bytes bytes;
    std::size_t entries;
  } cases[] = {
      {"two intact", join({header, a, b}), 2},
      {"an older epoch's entry after them", join({header, a, b, older}), 2},
      {"no header", join({a, b}), 0},
      {"a damaged header", join({base::Bytes(header.begin(), header.end() - 1), base::Bytes{0}, a, b}), 0},
      {"a flipped bit", join({header, a, flipped, a}), 1},
      {"a torn tail", join({header, a, base::Bytes(b.begin(), b.end() - 1)}), 1},
      {"zeros", join({header, base::Bytes(64, 0)}), 0},
      {"a path out of the store", join({header, forged_entry(1, "../k_1"), a}), 0},
      {"an absolute path", join({header, forged_entry(1, "/etc/k_1")}), 0},
      {"three levels", join({header, forged_entry(1, "t_a/k_1/k_2")}), 0},
      {"an unknown kind", join({header, forged_entry(9, "t_a/k_1")}), 0},
      {"a link with a path", join({header, forged_entry(5, "t_a/k_1")}), 0},
      {"a removal with a value", join({header, forged_entry(2, "t_a/k_1")}), 0},
  };
  for (const auto& c : cases) {
    const auto contents = read_journal(c.bytes);
    const auto entries = contents ? contents->entries : std::vector<JournalEntry>{};
    EXPECT_EQ(entries.size(), c.entries) << c.what;
    if (c.entries == 2) {
      EXPECT_EQ(contents->end, header.size() + a.size() + b.size());
      EXPECT_EQ(entries[0].path, "t_a/k_1");
      EXPECT_EQ(*entries[0].value, base::to_bytes("one"));
      EXPECT_FALSE(entries[1].value);
    }
  }
}

}  // namespace
}  // namespace kestrane::file_store
