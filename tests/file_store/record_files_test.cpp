/*
 * Tests the file helpers the stores are built on, and the frame that packs a record's type, id and
 * value into one buffer. Each file test works in its own scratch directory, and the fake
 * environment supplies the random temporary names and the clock, so name collisions and file ages
 * can be set exactly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/log.h"
#include "file_store/record_files.h"
#include "file_store/record_frame.h"
#include "store_fixture.h"

namespace kestrane::file_store {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Sets access and modification time to a whole second, so ages can sit exactly on a boundary. A
// failed assertion here returns from this helper only; the calling test goes on.
void set_mtime(const fs::path& path, std::int64_t unix_secs) {
  struct timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::size_t temporaries_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".write-")) ++n;
  return n;
}

TEST(RecordFiles, CappedReadHonoursTheCeiling) {
  ScratchDir dir;
  const auto path = dir.path() / "f";
  // A missing file is a successful read with its own kind, not an error.
  EXPECT_EQ(read_file_capped(path, 10)->kind, CappedRead::Kind::Missing);
  write_file(path, base::Bytes(10, 1));
  auto exact = read_file_capped(path, 10);
  ASSERT_EQ(exact->kind, CappedRead::Kind::Bytes);
  EXPECT_EQ(exact->bytes.size(), 10u);
  // The ceiling is inclusive: 10 bytes pass a cap of 10 and exceed a cap of 9.
  EXPECT_EQ(read_file_capped(path, 9)->kind, CappedRead::Kind::OverCeiling);
}

TEST(RecordFiles, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  ScratchDir dir;
  base::FakeEnv env;
  const auto target = dir.path() / "target";
  ASSERT_TRUE(write_file_atomically(dir.path(), target, base::to_bytes("old"), env));
  ASSERT_TRUE(write_file_atomically(dir.path(), target, base::to_bytes("new contents"), env));
  EXPECT_EQ(read_file(target), base::to_bytes("new contents"));
  EXPECT_EQ(temporaries_in(dir.path()), 0u);

  // A rename onto a directory fails: the temporary goes, the target stays.
  const auto blocked = dir.path() / "blocked";
  fs::create_directory(blocked);
  fs::create_directory(blocked / "child");
  EXPECT_FALSE(write_file_atomically(dir.path(), blocked, base::to_bytes("x"), env));
  EXPECT_EQ(temporaries_in(dir.path()), 0u);
}

TEST(RecordFiles, AtomicWriteGivesUpAfterEightTakenNames) {
  ScratchDir dir;
  base::FakeEnv env;
  // Written as hex, these 12 bytes are the 24 characters of the busy file's name, so a draw of
  // them collides with it.
  const std::array<std::uint8_t, 12> name{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  write_file(dir.path() / (".write-" + std::string("0102030405060708090a0b0c")), base::to_bytes("busy"));
  // One draw for each of the eight attempts, so that none finds a free name.
  for (int i = 0; i < 8; ++i) env.queue_random(name);
  const auto target = dir.path() / "target";
  write_file(target, base::to_bytes("kept"));
  auto written = write_file_atomically(dir.path(), target, base::to_bytes("new"), env);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "could not create a unique temporary file");
  EXPECT_EQ(read_file(target), base::to_bytes("kept"));
}

TEST(RecordFiles, SweepRemovesOnlyStaleTemporariesOncePerDirectory) {
  ScratchDir dir;
  base::FakeEnv env;
  const std::int64_t now = env.wall_clock_ms() / 1000;
  // Age is the wall clock less the modification time: 299 seconds is kept, 300 is swept, and a
  // time in the future is kept. The last three are 1000 seconds old but do not start with
  // ".write-", so age does not matter.
  struct Case {
    const char* name;
    std::int64_t mtime;
    bool survives;
  } cases[] = {
      {".write-young", now - 299, true},   {".write-stale", now - 300, false}, {".write-future", now + 60, true},
      {".write", now - 1000, true},        {"x.write-old", now - 1000, true},  {"record", now - 1000, true},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / c.name, base::to_bytes("t"));
    set_mtime(dir.path() / c.name, c.mtime);
  }
  base::log::CaptureSink logs;
  SweptDirs swept;
  sweep_stale_temporaries(swept, dir.path(), env);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.survives) << c.name;
  auto removed = logs.with_message("removed stale store temporary");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(*removed[0].field("name"), ".write-stale");

  write_file(dir.path() / ".write-stale2", base::to_bytes("t"));
  set_mtime(dir.path() / ".write-stale2", now - 1000);
  // The same SweptDirs already holds this directory, so the second sweep skips it and even a file
  // 1000 seconds old stays.
  sweep_stale_temporaries(swept, dir.path(), env);
  EXPECT_TRUE(fs::exists(dir.path() / ".write-stale2"));
}

TEST(RecordFiles, RemoveAndPrefixTests) {
  ScratchDir dir;
  write_file(dir.path() / "k_1", base::to_bytes("x"));
  // The result tells whether there was a file to remove; a second removal is false, not an error.
  EXPECT_EQ(*remove_file_durable(dir.path() / "k_1"), true);
  EXPECT_EQ(*remove_file_durable(dir.path() / "k_1"), false);
  EXPECT_EQ(*dir_has_file_with_prefix(dir.path() / "missing", "k_"), false);
  fs::create_directory(dir.path() / "k_dir");
  fs::create_symlink(dir.path() / "k_dir", dir.path() / "k_link");
  // A directory and a link both carry the prefix here, yet only a regular file counts.
  EXPECT_EQ(*dir_has_file_with_prefix(dir.path(), "k_"), false);
  write_file(dir.path() / "k_real", base::to_bytes("x"));
  EXPECT_EQ(*dir_has_file_with_prefix(dir.path(), "k_"), true);
  EXPECT_EQ(*dir_has_file_with_prefix(dir.path() / "k_real", "k_"), false);
}

TEST(RecordFrame, LimitsAndParsing) {
  // 4096 bytes is the longest type or id accepted, and an empty value is allowed.
  const std::string name_max(4096, 'n');
  EXPECT_TRUE(frame_record(name_max, name_max, {}));
  auto too_long = frame_record(name_max + "n", "id", {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(frame_error_text(too_long.error()), "key type or key id exceeds 4096 bytes");
  const base::Bytes big(8'388'609);
  auto too_big = frame_record("t", "i", big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(frame_error_text(too_big.error()), "record is 8388609 bytes, over the 8388608 byte limit");

  auto framed = *frame_record("type", "id", base::to_bytes("value"));
  auto frame = parse_record_frame(framed);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->key_type, "type");
  EXPECT_EQ(frame->key_id, "id");
  // 8 fixed bytes, 4 for "type" and 2 for "id" put the value at offset 14.
  EXPECT_EQ(frame->value_offset, 14u);

  // One byte short of the 8 fixed bytes.
  base::Bytes short_frame(framed.begin(), framed.begin() + 7);
  base::Bytes bad_magic = framed;
  bad_magic[0] = 'X';
  // 0xC3 opens a two-byte UTF-8 sequence that never completes. Framing accepts it; parsing is what
  // refuses it.
  base::Bytes bad_utf8 = *frame_record("t\xC3", "i", {});
  // The names alone need 14 bytes, so a frame cut at 10 promises more than it holds.
  base::Bytes truncated(framed.begin(), framed.begin() + 10);
  for (const auto& bytes : {short_frame, bad_magic, bad_utf8, truncated}) EXPECT_FALSE(parse_record_frame(bytes));
}

}  // namespace
}  // namespace kestrane::file_store
