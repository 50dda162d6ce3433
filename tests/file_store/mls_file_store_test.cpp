/*
 * Runs the sealed MLS record store over a real scratch directory. A stored value goes to the
 * store's journal first and reaches its own sealed file at a checkpoint, so tests that damage,
 * copy or move record files force one or let the store close before they touch the disk. The
 * fixture opens stores under a chosen key over one shared root, which lets a test come back to the
 * same files with the right key or a wrong one. The later tests cover the size limit, a store
 * whose lock was released, and the key check file that tells a wrong key from a damaged check.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "file_store/mls_file_store.h"
#include "store_fixture.h"

namespace kestrane::file_store {
namespace {

using protocol::MlsStorageError;
using testing::read_file;
using testing::write_file;

class MlsFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = *create_store_dir(scratch_.path(), derive_storage_namespace("a", "b")); }
  // The lock is taken first and moved into the store, which then holds it for its lifetime. A test
  // that calls this twice must let the earlier store go first, hence the blocks in the key check
  // tests. Another key_fill gives the same root and account under a different store key.
  std::unique_ptr<MlsFileStore> make(std::uint8_t key_fill = 0x42) {
    auto lock = open_store_lock(root_, kMlsLockFile);
    EXPECT_TRUE(lock);
    return std::make_unique<MlsFileStore>(root_, derive_store_keys(testing::test_key(key_fill), "account-x"),
                                          std::move(*lock), env_);
  }
  // Asks the store for both parts of the path, since the names on disk do not show the label or
  // key. The file is there only once a checkpoint has written it.
  fs::path record_path(MlsFileStore& s, std::string_view label, std::string_view key) {
    return s.label_dir(label) / s.entry_name(label, key);
  }

  testing::ScratchDir scratch_;
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
  fs::path root_;
};

TEST_F(MlsFileStoreTest, RoundTripsReplaceAndDeleteAll) {
  auto s = make();
  // Absence is a success holding an empty optional, not an error: the arrow goes through the
  // result and has_value() asks the optional. Removing an absent record succeeds too.
  EXPECT_FALSE(s->load("group", "k")->has_value());
  EXPECT_FALSE(*s->contains("group", "k"));
  EXPECT_TRUE(s->remove("group", "k"));
  EXPECT_TRUE(s->list_keys("never")->empty());
  // Listing a label that was never written must not create its directory.
  EXPECT_FALSE(fs::exists(s->label_dir("never")));

  ASSERT_TRUE(s->store("group", "b", base::to_bytes("one")));
  ASSERT_TRUE(s->store("group", "b", base::to_bytes("two")));
  // An empty value is a record in its own right: it loads as present with no bytes, unlike a
  // missing one.
  ASSERT_TRUE(s->store("group", "a", {}));
  ASSERT_TRUE(s->store("group", "c", base::to_bytes("three")));
  EXPECT_EQ(**s->load("group", "b"), base::to_bytes("two"));
  EXPECT_TRUE((*s->load("group", "a"))->empty());
  EXPECT_TRUE(*s->contains("group", "a"));
  // The files follow the journal at a checkpoint.
  ASSERT_TRUE(s->checkpoint());
  // Four stores leave three files, because the second "b" replaced the first.
  EXPECT_EQ(std::distance(fs::directory_iterator(s->label_dir("group")), fs::directory_iterator()), 3);
  // Written in the order b, b, a, c, the keys come back sorted and without duplicates.
  EXPECT_EQ(*s->list_keys("group"), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(s->remove_all("group"));
  for (auto k : {"a", "b", "c"}) EXPECT_FALSE(s->load("group", k)->has_value());
  EXPECT_TRUE(fs::exists(s->label_dir("group")));
}

TEST_F(MlsFileStoreTest, SealingAndNamesHideAndBindTheRecord) {
  auto s = make();
  ASSERT_TRUE(s->store("label", "key", base::to_bytes("value")));
  ASSERT_TRUE(s->checkpoint());
  const auto path = record_path(*s, "label", "key");
  const auto bytes = read_file(path);
  // The sealed frame is 8 fixed bytes, 5 for "label", 3 for "key" and 5 for "value", 21 in all,
  // and sealing adds its constant overhead.
  EXPECT_EQ(bytes.size(), 8u + 5 + 3 + 5 + kKms1Overhead);
  EXPECT_EQ(base::as_chars(base::ByteView(bytes).first(4)), "KMS1");
  // A fresh nonce every time: the same value seals differently.
  ASSERT_TRUE(s->store("label", "key", base::to_bytes("value")));
  ASSERT_TRUE(s->checkpoint());
  EXPECT_NE(read_file(path), bytes);
  // The label is length-prefixed in the name.
  EXPECT_NE(s->entry_name("label", "key"), s->entry_name("labelk", "ey"));
  EXPECT_EQ(s->label_dir("label"), record_path(*s, "label", "other").parent_path());

  // One flipped bit anywhere, or a file moved under another name, does not open.
  for (std::size_t at : {std::size_t{4}, std::size_t{16}, bytes.size() - 1}) {
    // Each round starts from the intact first sealing, so exactly one bit is wrong: just past the
    // magic, further in, or in the last byte.
    auto flipped = bytes;
    flipped[at] ^= 1;
    write_file(path, flipped);
    base::log::CaptureSink logs;
    auto loaded = s->load("label", "key");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), "Corrupted data: sealed record does not authenticate under this store key: " +
                                            path.string() + "; left in place");
    EXPECT_EQ(logs.with_message("sealed MLS record is unreadable; left in place").size(), 1u);
    EXPECT_TRUE(fs::exists(path));
  }
  write_file(path, base::Bytes(bytes.begin(), bytes.begin() + 20));
  EXPECT_EQ(s->load("label", "key").error().kind(), MlsStorageError::Kind::CorruptedData);
  // These zero bytes would not authenticate either, so the ceiling message shows that size is
  // judged before the seal.
  write_file(path, base::Bytes(kMlsRecordCeiling + 1));
  EXPECT_EQ(s->load("label", "key").error().text(),
            "sealed record is over the ceiling: " + path.string() + "; left in place");
}

TEST_F(MlsFileStoreTest, ACopiedRecordIsRefusedAndListedOutOnce) {
  auto s = make();
  ASSERT_TRUE(s->store("label", "one", base::to_bytes("1")));
  ASSERT_TRUE(s->store("label", "two", base::to_bytes("2")));
  ASSERT_TRUE(s->checkpoint());
  // The copy is a whole, valid sealing of "one" under the right key; only its binding to the
  // record's name can refuse it.
  fs::copy_file(record_path(*s, "label", "one"), record_path(*s, "label", "two"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(s->load("label", "two").error().text(), "sealed record does not authenticate under this store key: " +
                                                        record_path(*s, "label", "two").string() + "; left in place");
  base::log::CaptureSink logs;
  // Both listings leave the copied record out, but the store warns about it only the first time.
  EXPECT_EQ(*s->list_keys("label"), (std::vector<std::string>{"one"}));
  EXPECT_EQ(*s->list_keys("label"), (std::vector<std::string>{"one"}));
  EXPECT_EQ(logs.with_message("sealed MLS record does not open under this store key; left in place and left out of "
                              "the listing")
                .size(),
            1u);
}

TEST_F(MlsFileStoreTest, AnUnreadableRecordFailsTheListing) {
  auto s = make();
  ASSERT_TRUE(s->store("label", "one", base::to_bytes("1")));
  ASSERT_TRUE(s->checkpoint());
  // Running out of descriptors says nothing about the record itself, so the listing must fail
  // rather than silently come back shorter, as it does for a record that will not open.
  auto listed = testing::with_one_free_descriptor([&] { return s->list_keys("label"); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), MlsStorageError::Kind::LoadFailed);
  // The failure is not remembered: the same store lists the record once descriptors are free
  // again.
  EXPECT_EQ(*s->list_keys("label"), (std::vector<std::string>{"one"}));
}

TEST_F(MlsFileStoreTest, ValueLimitsAndClosedStore) {
  auto s = make();
  // The limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes are stored, and one byte more is
  // refused.
  ASSERT_TRUE(s->store("l", "max", base::Bytes(8'388'608, 1)));
  EXPECT_EQ((*s->load("l", "max"))->size(), 8'388'608u);
  EXPECT_EQ(s->store("l", "over", base::Bytes(8'388'609)).error().display(),
            "Failed to store data: record is 8388609 bytes, over the 8388608 byte limit");

  // Releasing the lock closes the store while the object lives on, so every call below must return
  // an error.
  release_store_lock(s->lock_slot());
  const std::string closed = "the store at " + root_.string() + " is closed";
  EXPECT_EQ(s->store("l", "k", {}).error(), MlsStorageError(MlsStorageError::Kind::StoreFailed, closed));
  EXPECT_EQ(s->load("l", "max").error(), MlsStorageError(MlsStorageError::Kind::LoadFailed, closed));
  EXPECT_EQ(s->remove("l", "max").error(), MlsStorageError(MlsStorageError::Kind::DeleteFailed, closed));
  EXPECT_EQ(s->list_keys("l").error(), MlsStorageError(MlsStorageError::Kind::LoadFailed, closed));
  EXPECT_EQ(s->contains("l", "max").error(), MlsStorageError(MlsStorageError::Kind::LoadFailed, closed));
  // The error kind follows the operation, except that remove_all reports LoadFailed where remove
  // reports DeleteFailed.
  EXPECT_EQ(s->remove_all("l").error(), MlsStorageError(MlsStorageError::Kind::LoadFailed, closed));
  EXPECT_EQ(check_store_key(*s).error().display(), closed);
}

// The blocks build on each other and their order matters: the first leaves a check file, the
// second meets it with no record present, the third adds the record that settles the later cases.
TEST_F(MlsFileStoreTest, KeyCheckOutcomes) {
  const auto check_path = root_ / kKeyCheckFile;
  {
    auto s = make();
    ASSERT_TRUE(check_store_key(*s));  // a fresh store gets its check
    EXPECT_EQ(fs::file_size(check_path), kKeyCheckCeiling);
    ASSERT_TRUE(check_store_key(*s));
  }
  {
    // Another key and no record to decide: the check cannot be verified.
    auto s = make(0x17);
    auto refused = check_store_key(*s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FileStoreError::Kind::KeyCheckUnverifiable);
    EXPECT_EQ(refused.error().display(),
              "the store key check at " + check_path.string() +
                  " does not open and the store has no record to prove the key; nothing was changed. If this is the "
                  "right key, remove that file to start the store afresh");
  }
  {
    auto s = make();
    ASSERT_TRUE(s->store("label", "k", base::to_bytes("v")));
  }
  const auto check_bytes = read_file(check_path);
  {
    auto s = make(0x17);
    // The record does not open under this key either, so the refusal can now blame the key instead
    // of calling the check unverifiable.
    auto refused = check_store_key(*s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the store key does not open the store at " + root_.string() +
                                             "; nothing was changed");
    EXPECT_EQ(read_file(check_path), check_bytes);
  }
  {
    // A check of 84 bytes is present but unverified; a record proves the key.
    write_file(check_path, base::Bytes(84, 1));
    base::log::CaptureSink logs;
    auto s = make();
    ASSERT_TRUE(check_store_key(*s));
    EXPECT_EQ(logs.with_message("store key check does not open but a record does; rebuilding the check").size(), 1u);
    EXPECT_EQ(fs::file_size(check_path), kKeyCheckCeiling);
  }
  {
    // A deleted check is rebuilt without a warning.
    fs::remove(check_path);
    base::log::CaptureSink logs;
    auto s = make();
    ASSERT_TRUE(check_store_key(*s));
    EXPECT_TRUE(logs.with_message("store key check does not open but a record does; rebuilding the check").empty());
    EXPECT_TRUE(fs::exists(check_path));
  }
}

TEST_F(MlsFileStoreTest, KeyCheckScanSkipsLinksAndForeignEntries) {
  {
    auto s = make();
    ASSERT_TRUE(s->store("label", "k", base::to_bytes("v")));
  }
  // Without the check file the scan for a record has to decide.
  fs::remove(root_ / kKeyCheckFile);
  // Move the real label directory away behind a link, add decoys: nothing
  // proves the key or refutes it, so the fresh check is written.
  auto s = make(0x17);
  const auto real = s->label_dir("label");
  fs::path label_dir;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().starts_with("c_")) label_dir = e.path();
  fs::rename(label_dir, scratch_.path() / "elsewhere");
  // The link keeps the directory's old name. Were it followed, the record behind it would fail to
  // open under 0x17 and the key would be refused.
  fs::create_directory_symlink(scratch_.path() / "elsewhere", label_dir);
  // The decoys have the shape of real names but the wrong content: a directory where a record file
  // belongs, and a file without the record prefix.
  fs::create_directory(root_ / ("c_" + std::string(64, '0')));
  fs::create_directory(root_ / ("c_" + std::string(64, '0')) / ("e_" + std::string(64, '0')));
  write_file(root_ / ("c_" + std::string(64, '0')) / "x_file", base::to_bytes("junk"));
  EXPECT_TRUE(check_store_key(*s));
  (void)real;
}

}  // namespace
}  // namespace kestrane::file_store
