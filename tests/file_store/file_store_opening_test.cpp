/*
 * Tests opening the MLS store and the state store as a pair: when the two directories belong
 * together, and when opening has to refuse them. The usual course is to open, write records,
 * close, change the files on disk, and open again. Closing comes before reopening, because the
 * locks of a live pair would refuse the second opening for the wrong reason. Refusals are checked
 * by error kind or exact text, and some also by comparing the files before and after.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/log.h"
#include "file_store/store_pairing.h"
#include "protocol_api/storage/record_key_load.h"
#include "protocol_api/storage/sealed_record.h"
#include "store_fixture.h"
#include "testing/system_random.h"

namespace kestrane::file_store {
namespace {

using testing::FileStoreTest;
using testing::read_file;
using testing::write_file;

// Every file under `root` with its contents, to prove a refusal changed nothing.
std::map<fs::path, base::Bytes> snapshot(const fs::path& root) {
  // Keyed by full path, so an added, removed or altered file makes two snapshots differ.
  // Directories are not recorded, and a missing root gives an empty map.
  std::map<fs::path, base::Bytes> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path()] = read_file(e.path());
  return out;
}

protocol::RecordKey record_key_of(std::uint8_t fill) {
  protocol::RecordKey key{};
  key.fill(fill);
  return key;
}

// What the persistence layer leaves behind: a record key in the MLS store
// and a record sealed under it in the state store.
void write_install_state(FileStores& stores, std::uint8_t key_fill, std::string_view type = "outbox") {
  // The key goes into one store and the record sealed under it into the other, which ties the two
  // together even without pair files. The type matters: with no pair file on the state side, the
  // tests below expect a foreign "outbox" record to be refused and a foreign "lamport_clock"
  // record to be let in.
  auto key = record_key_of(key_fill);
  ASSERT_TRUE(stores.mls->store(protocol::kRecordKeyType, protocol::kRecordKeyId, key));
  auto sealed = *protocol::seal_record(key, type, "m1", base::to_bytes("queued message"), kestrane::testing::system_random());
  ASSERT_TRUE(stores.state->store(type, "m1", sealed));
}

void close(FileStores& stores) {
  // Releases the locks explicitly, so they go even if a test still holds its own reference to a
  // store. The reset then drops the references held here.
  release_file_store_locks(*stores.mls, *stores.state);
  stores = {};
}

class OpeningTest : public FileStoreTest {};

TEST_F(OpeningTest, FreshOpeningPairsAndLocksBothStores) {
  auto stores = open_ok();
  EXPECT_EQ(fs::file_size(state_dir() / "state-store.pair"), 32u);
  EXPECT_EQ(fs::file_size(mls_dir() / "mls-store.pair"), 64u);
  EXPECT_EQ(fs::file_size(mls_dir() / "mls-store.lock"), 0u);
  EXPECT_EQ(fs::file_size(state_dir() / "state-store.lock"), 0u);
  EXPECT_TRUE(fs::exists(mls_dir() / "store-key-check"));
  const auto pair = read_file(state_dir() / "state-store.pair");
  close(stores);
  auto again = open_ok();
  // Reopening must keep the pair id it finds. A new one is expected only when both pair files are
  // gone, as a later test shows.
  EXPECT_EQ(read_file(state_dir() / "state-store.pair"), pair);
  close(again);
  // The lock file stays on disk after closing, so its presence alone must not mean that the store
  // is open.
  EXPECT_EQ(fs::file_size(mls_dir() / "mls-store.lock"), 0u);
}

TEST_F(OpeningTest, ASecondOpenerIsRefusedInThisProcessAndAnother) {
  auto stores = open_ok();
  auto second = open();
  ASSERT_FALSE(second);
  // Both stores are locked at this point, and the message names the MLS directory, so this also
  // pins which of the two is reported.
  EXPECT_EQ(second.error().display(), "the store at " + mls_dir().string() +
                                          " is already open elsewhere; two stores over one directory are refused");

  // The child gives its verdict through the exit code, because a gtest failure recorded there
  // would not reach the parent. It leaves by _exit, which skips destructors and exit handlers, so
  // it does not run the fixture's cleanup on directories the parent still uses.
  pid_t child = fork();
  if (child == 0) {
    auto other = open();
    _exit(!other && other.error().kind() == FileStoreError::Kind::AlreadyOpen ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The first opener is not disturbed.
  EXPECT_TRUE(stores.mls->store("l", "k", base::to_bytes("v")));
  EXPECT_TRUE(stores.state->store("t", "k", base::to_bytes("v")));
  close(stores);
  auto reopened = open();
  EXPECT_TRUE(reopened) << reopened.error().display();
}

TEST_F(OpeningTest, AHolderThatDiedLeavesNoLock) {
  // Here the child is the one that opens, and the end of its process is all that can free the
  // lock. A lock expressed by a file's presence would outlive it and fail the last check.
  pid_t child = fork();
  if (child == 0) {
    auto held = open();
    _exit(held ? 0 : 1);  // ends without closing anything
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(open());
}

TEST_F(OpeningTest, ClosedStoresRefuseEveryOperation) {
  auto stores = open_ok();
  auto mls = stores.mls;
  auto state = stores.state;
  // Called directly instead of through close(), which would also reset the pointers: the calls
  // below must reach stores that still exist but are closed.
  release_file_store_locks(*mls, *state);
  EXPECT_EQ(mls->load("l", "k").error().text(), "the store at " + mls_dir().string() + " is closed");
  EXPECT_EQ(state->load("t", "k").error().detail(), "the store at " + state_dir().string() + " is closed");
  EXPECT_EQ(mls->read_pair_id().error().kind(), FileStoreError::Kind::Closed);
  // Keeping the file matters for locking: if it were deleted, one opener could hold a lock on the
  // removed file while another locks a new file of the same name.
  EXPECT_TRUE(fs::exists(mls_dir() / "mls-store.lock"));
}

TEST_F(OpeningTest, OverlappingRootsAreRefusedBeforeAnythingIsCreated) {
  const fs::path base = scratch_.path();
  const fs::path cwd = fs::current_path();
  // The last case names its MLS root by the relative path "rel", which overlaps base/rel/x only
  // when resolved against this directory.
  fs::current_path(base);
  // Covers equal roots, nesting in both directions, and spellings that need normalising: a/../b is
  // b, which contains b/state. None of these directories exists, so the answer has to come from
  // the paths alone.
  struct Case {
    fs::path mls, state;
  } cases[] = {
      {base / "same", base / "same"},
      {base / "outer", base / "outer" / "inner"},
      {base / "outer" / "inner", base / "outer"},
      {base / "a" / ".." / "b", base / "b" / "state"},
      {"rel", base / "rel" / "./x"},
  };
  for (const auto& c : cases) {
    auto opened = open_file_stores(c.mls, c.state, testing::test_key(), testing::kAppId, testing::kUserId, env_);
    ASSERT_FALSE(opened) << c.mls << " " << c.state;
    EXPECT_EQ(opened.error().display(),
              "mls_root and state_root must be different directories, neither inside the other: mls_root holds the "
              "identity and must survive the removal of state_root");
  }
  fs::current_path(cwd);
  // Shows that the overlap check ran before any directory was made, for all five cases.
  EXPECT_TRUE(fs::is_empty(base));
  // "mls" is a prefix of "mls2" as text but not its parent, so the comparison has to go by whole
  // path components.
  EXPECT_FALSE(roots_overlap(base / "mls", base / "mls2"));
}

TEST_F(OpeningTest, RootsSpelledApartThroughALinkAreRefusedOnceCreated) {
  const fs::path link = scratch_.path() / "link";
  fs::create_directory_symlink(mls_root(), link);  // dangling until the MLS root exists
  // As spelled, this path lies beside the MLS root, and the link leads nowhere yet. Once the MLS
  // root is created, the same path lies inside it, so the overlap can be found only then.
  const fs::path state = link / "state";
  auto opened = open_file_stores(mls_root(), state, testing::test_key(), testing::kAppId, testing::kUserId, env_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(),
            "mls_root and state_root must be different directories, neither inside the other: " + mls_root().string() +
                " and " + state.string() +
                " are spelled apart, and on this volume one is the other or lies inside it. The stores' directories "
                "were created; no record was written or changed");
  EXPECT_TRUE(fs::exists(mls_dir() / "mls-store.lock"));
  EXPECT_TRUE(fs::exists(mls_dir() / "store-key-check"));
  EXPECT_TRUE(fs::exists(state / ns() / "state-store.lock"));
  // The locks and the key check exist but the pair file does not: the refusal comes after locking
  // and before pairing.
  EXPECT_FALSE(fs::exists(mls_dir() / "mls-store.pair"));
  // The refused opening let its locks go.
  EXPECT_TRUE(open());
}

TEST_F(OpeningTest, StateWithoutIdentityIsRefusedAndNothingIsCreated) {
  auto stores = open_ok();
  write_install_state(stores, 1);
  close(stores);
  fs::remove_all(mls_root());
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            state_dir().string() + " holds protocol state, but " + mls_root().string() +
                " holds no identity for this account: the file stores would start a new identity (a new address) and "
                "delete the state it cannot unseal. Point state_root at a fresh directory, or restore the mls_root "
                "that wrote this state");
  // The MLS root must not come back as a side effect of the refused opening.
  EXPECT_FALSE(fs::exists(mls_root()));
}

TEST_F(OpeningTest, LinkedRecordDirectoriesCountForNeither) {
  // A linked "t_" directory is not state, a linked "c_" directory no identity.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  // The link target holds both a "k_" and an "e_" file, so following either link would find
  // something that looks like a record.
  fs::create_directories(elsewhere);
  write_file(elsewhere / ("k_" + std::string(64, '1')), base::to_bytes("x"));
  write_file(elsewhere / ("e_" + std::string(64, '1')), base::to_bytes("x"));
  fs::create_directories(state_dir());
  fs::create_directory_symlink(elsewhere, state_dir() / ("t_" + std::string(64, '2')));
  // The only record directory under the state root is a link, so there is no state that would need
  // an identity, and the missing MLS root is no error.
  EXPECT_TRUE(check_state_has_identity(mls_root(), state_root(), ns()));

  // Now there is real state, with a record in a real directory. The MLS side gets only a link, so
  // the same call must report state without an identity.
  fs::create_directories(state_dir() / ("t_" + std::string(64, '3')));
  write_file(state_dir() / ("t_" + std::string(64, '3')) / ("k_" + std::string(64, '3')), base::to_bytes("x"));
  fs::create_directories(mls_dir());
  fs::create_directory_symlink(elsewhere, mls_dir() / ("c_" + std::string(64, '2')));
  EXPECT_EQ(check_state_has_identity(mls_root(), state_root(), ns()).error().kind(),
            FileStoreError::Kind::StateWithoutIdentity);
  EXPECT_EQ(check_state_has_identity(mls_root(), state_root(), "account-nothex").error().display(),
            "invalid storage namespace: expected `account-` and 64 lowercase hex digits");
}

TEST_F(OpeningTest, WrongStoreKeyIsRefusedLeavingRecordsUnchanged) {
  auto stores = open_ok();
  write_install_state(stores, 1);
  close(stores);
  // Both lock files already exist from the first opening, so unlike in the test with foreign
  // state, the snapshots can be compared without leaving anything out.
  const auto before = snapshot(scratch_.path());
  auto refused = open(0x77);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileStoreError::Kind::KeyMismatch);
  EXPECT_EQ(refused.error().display(),
            "the store key does not open the store at " + mls_dir().string() + "; nothing was changed");
  EXPECT_EQ(snapshot(scratch_.path()), before);
}

TEST_F(OpeningTest, UnverifiableKeyCheckIsRefused) {
  auto stores = open_ok();
  close(stores);
  // The same wrong key as in the test before, but no record was written after the first opening.
  // The refusal then says that the key check cannot be verified, not that the key is wrong.
  auto refused = open(0x77);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileStoreError::Kind::KeyCheckUnverifiable);
}

// Sets up a second install for the same app and user, so both use the same namespace directory
// name and the state of one can be copied into the place of the other. It differs in its store key
// and in its record key, filled with 2 where ours is filled with 1.
class TwoInstallsTest : public FileStoreTest {
 protected:
  fs::path other_state() const { return scratch_.path() / "other-state"; }
  fs::path other_mls() const { return scratch_.path() / "other-mls"; }

  // A second install wrote its own state; it is copied over ours.
  void plant_foreign_state(std::string_view type = "outbox", bool with_pair = true) {
    auto other = open_file_stores(other_mls(), other_state(), testing::test_key(0x55), testing::kAppId,
                                  testing::kUserId, env_);
    ASSERT_TRUE(other);
    write_install_state(*other, 2, type);
    close(*other);
    fs::remove_all(state_dir());
    fs::copy(other_state() / ns(), state_dir(), fs::copy_options::recursive);
    // The copied lock file goes, so the next opening creates its own; the snapshot comparison
    // below allows for that one file.
    fs::remove(state_dir() / "state-store.lock");
    // Without this file there is no pair id on the state side to compare, and the opening must
    // judge by the records themselves.
    if (!with_pair) fs::remove(state_dir() / "state-store.pair");
  }
};

TEST_F(TwoInstallsTest, StateOfAnotherIdentityIsRefusedAndNothingChanges) {
  auto ours = open_ok();
  write_install_state(ours, 1);
  close(ours);
  // Two things now speak against the state: its pair id came from the other install, and its
  // record is sealed under a key that our MLS store does not hold.
  plant_foreign_state();
  const auto before = snapshot(scratch_.path());
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            state_dir().string() + " holds protocol state that another identity wrote, not the one in " +
                mls_root().string() +
                ": starting would delete the queued and parked messages in it. Use the mls_root that wrote this "
                "state, or point state_root at a fresh directory. No record was changed");
  auto after = snapshot(scratch_.path());
  after.erase(state_dir() / "state-store.lock");  // the refused opening created its (empty) lock file
  EXPECT_EQ(after, before);
}

TEST_F(TwoInstallsTest, OwnSealedStateReopensAfterBothPairFilesWentMissing) {
  auto ours = open_ok();
  write_install_state(ours, 1);
  close(ours);
  const auto old_pair = read_file(state_dir() / "state-store.pair");
  fs::remove(state_dir() / "state-store.pair");
  fs::remove(mls_dir() / "mls-store.pair");
  // With both ids gone, the sealed record is what still links the stores: our record key opens it,
  // so the state is accepted. Both pair files are then written again, with a new id.
  auto again = open_ok();
  EXPECT_EQ(fs::file_size(mls_dir() / "mls-store.pair"), 64u);
  EXPECT_NE(read_file(state_dir() / "state-store.pair"), old_pair);
}

TEST_F(TwoInstallsTest, UnsampledStateIsJudgedByThePairingAlone) {
  auto ours = open_ok();
  // An identity but no record key, so there is nothing in the MLS store with which to try the
  // state's sealed record.
  ASSERT_TRUE(ours.mls->store("identity", "self", base::to_bytes("id")));
  close(ours);
  plant_foreign_state("lamport_clock");
  EXPECT_EQ(open().error().kind(), FileStoreError::Kind::StateOfAnotherIdentity);
  // While the foreign pair file was there, the ids differed and the state was refused. Without it
  // nothing contradicts the state, so it opens and receives a pair file of its own.
  fs::remove(state_dir() / "state-store.pair");
  auto opened = open_ok();
  EXPECT_EQ(fs::file_size(state_dir() / "state-store.pair"), 32u);
}

TEST_F(TwoInstallsTest, MissingRecordKeyWithSealedStateIsRefused) {
  auto ours = open_ok();
  ASSERT_TRUE(ours.mls->store("identity", "self", base::to_bytes("id")));
  close(ours);
  // Differs from the test before in the record type: an "outbox" record with no record key beside
  // it is enough for a refusal, even without a pair file.
  plant_foreign_state("outbox", /*with_pair=*/false);
  EXPECT_EQ(open().error().kind(), FileStoreError::Kind::StateOfAnotherIdentity);
}

TEST_F(TwoInstallsTest, DamagedRecordKeyOpensWithAWarning) {
  auto ours = open_ok();
  ASSERT_TRUE(ours.mls->store(protocol::kRecordKeyType, protocol::kRecordKeyId, base::Bytes(5, 1)));
  close(ours);
  plant_foreign_state("outbox", /*with_pair=*/false);
  // Both pair files are now missing, so the pairing cannot decide, and the outcome rests on the
  // damaged record key.
  fs::remove(mls_dir() / "mls-store.pair");
  // Has to exist before the opening, which is when the warning is logged.
  base::log::CaptureSink logs;
  auto opened = open_ok();
  EXPECT_EQ(logs.with_message("the protocol-state record key is damaged: the sealed state beside it cannot be opened "
                              "again, and the engine will settle it as failed")
                .size(),
            1u);
  close(opened);
  // With two different pairing ids the same directories are refused.
  PairId other{};
  other.fill(9);
  write_file(state_dir() / "state-store.pair", other);
  // The opening above wrote matching ids to both stores. Overwriting the state's id with nines
  // makes them differ, and a damaged key does not excuse that.
  EXPECT_EQ(open().error().kind(), FileStoreError::Kind::StateOfAnotherIdentity);
}

TEST_F(OpeningTest, NothingOnDiskNamesALabelAKeyOrAMessage) {
  const std::string address = "kst1qy352euf40x77qfrg4ncn27daqdjpx8jdxhtn";
  const std::string message = "meet me at the old mill at nine";
  auto stores = open_ok();
  // The MLS store is handed the message in the clear and must seal it itself, while the state
  // store below receives a record that is already sealed.
  ASSERT_TRUE(stores.mls->store("welcome_lifecycles", address, base::to_bytes(message)));
  auto key = record_key_of(4);
  ASSERT_TRUE(stores.state->store("pending_message_entries", address,
                                  *protocol::seal_record(key, "pending_message_entries", address,
                                                         base::to_bytes(message), kestrane::testing::system_random())));
  close(stores);
  for (const auto& e : fs::recursive_directory_iterator(scratch_.path())) {
    const std::string name = e.path().filename().string();
    // Names are checked before the test for regular files, so directory names are covered too.
    for (const std::string& secret : {address, message, std::string("welcome_lifecycles"),
                                      std::string("pending_message_entries")})
      EXPECT_EQ(name.find(secret), std::string::npos) << name;
    if (!e.is_regular_file()) continue;
    const std::string contents(base::as_chars(read_file(e.path())));
    EXPECT_EQ(contents.find(message), std::string::npos) << e.path();
    // State files are searched for the message only; the address and the type name are looked for
    // just in files under the MLS root.
    if (e.path().string().starts_with(mls_root().string())) {
      // The MLS store seals its labels and keys too.
      EXPECT_EQ(contents.find(address), std::string::npos) << e.path();
      EXPECT_EQ(contents.find("welcome_lifecycles"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace kestrane::file_store
