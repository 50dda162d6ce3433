/*
 * Exercises the manager that cuts a file into chunks for sending and puts received chunks back
 * together. A received chunk goes through process_file_chunk, which either refuses it with a code
 * or adds it to the assembly kept for its sender and file id. An assembly leaves by finalizing,
 * cancelling, going stale or running out of buffer budget. All of these except a verified finalize
 * leave the key in a memory of failures, so later chunks get "previously_failed". Time comes from
 * a fake clock, which lets the tests stand exactly on a limit and one nanosecond past it.
 */
#include "file_transfer/file_transfer_manager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "base/hex.h"
#include "base/log.h"
#include "crypto/sha256.h"

namespace kestrane::file_transfer {
namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;

std::string sha_hex(const base::Bytes& data) { return base::to_hex(crypto::sha256(data)); }

// Because 7 is odd, the bytes run through all 256 values before repeating: byte 0 is 3, byte 36 is
// 255, and byte 37 wraps from 262 to 6. Lost or shifted bytes therefore show up in a comparison,
// which a constant fill would hide.
base::Bytes pattern(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// One chunk of a transfer whose own fields are given directly.
FileChunk chunk_of(std::string id, std::uint64_t size, std::uint32_t total, std::uint32_t index, std::size_t len,
                   std::string checksum = "sum") {
  // "sum" is no digest of these bytes, so such chunks serve for admission tests only. A transfer
  // made of them could not pass finalize_file, which compares the checksum with the joined bytes.
  return FileChunk{std::move(id), "f.bin", size, total, index, base::Bytes(len, 0x5A), std::move(checksum)};
}

class ManagerFixture : public ::testing::Test {
 protected:
  // The manager is built from env, and members are constructed in declaration order, so env has to
  // stay above it.
  base::FakeEnv env;
  FileTransferManager manager{env};

  FileChunkOutcome feed(std::string_view sender, FileChunk c) { return manager.process_file_chunk(sender, std::move(c)); }
  // The rejection of a chunk, or nullopt when it was accepted.
  std::optional<std::string_view> refusal(std::string_view sender, FileChunk c) {
    // Asking for the refusal really feeds the chunk. An accepted one opens or extends an assembly,
    // and the later counts and charges in a test include it.
    auto o = feed(sender, std::move(c));
    if (o.is_accepted()) return std::nullopt;
    return rejection_code(o.rejection());
  }
};

TEST_F(ManagerFixture, SplitFileRefusalsAndShapes) {
  struct Case {
    const char* name;
    std::size_t length;
    std::optional<std::uint64_t> chunk_size;
    std::string error;
  };
  // The second case breaks two rules at once and pins their order: an empty file is reported
  // before a zero chunk length. In the last case 104,857,600 / 1000 is 104,857.6, rounded up to
  // 104,858 chunks, so the splitter refuses what a receiver would not admit.
  const std::vector<Case> refusals = {
      {"one byte over the maximum", 104'857'601, std::nullopt, "File size 104857601 exceeds maximum 104857600"},
      {"empty, even with chunk length 0", 0, 0, "File is empty"},
      {"chunk length 0", 10, 0, "Chunk size must be greater than zero"},
      {"over the receive-side cap", 104'857'600, 1000,
       "Chunk size 1000 splits 104857600 bytes into 104858 chunks, exceeding the receive-side cap of 102401; use a "
       "larger chunk size"},
  };
  for (const auto& c : refusals) {
    auto r = manager.split_file("id", "name", base::Bytes(c.length), c.chunk_size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(r.error().code(), "invalid_request") << c.name;
  }

  // 65,537 is 2 * 32,768 + 1, so the default chunk length gives two full chunks and a last one
  // holding a single byte.
  const base::Bytes data = pattern(65'537);
  auto chunks = manager.split_file("id", "name", data);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  const std::size_t lengths[] = {32'768, 32'768, 1};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const FileChunk& c = (*chunks)[i];
    EXPECT_EQ(c.chunk_index, i);
    EXPECT_EQ(c.total_chunks, 3u);
    EXPECT_EQ(c.file_size, 65'537u);
    EXPECT_EQ(c.chunk_data.size(), lengths[i]);
    // Each chunk carries the digest of the whole file, not of its own piece, as the receiver can
    // check it only after joining.
    EXPECT_EQ(c.file_checksum, sha_hex(data));
  }
  EXPECT_EQ((*chunks)[2].chunk_data[0], data[65'536]);
}

TEST_F(ManagerFixture, SplitFileAtTheMaximum) {
  // 104,857,600 / 32,768 is exactly 3200, so no short chunk follows. The maximum itself is
  // allowed; one byte more is refused above.
  auto chunks = manager.split_file("id", "name", base::Bytes(104'857'600, 1));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), 3200u);
}

TEST_F(ManagerFixture, AdmissionRefusesImpossibleChunks) {
  struct Case {
    const char* name;
    FileChunk chunk;
    const char* log;  // nullptr: refused without a log line
  };
  // Each chunk breaks one rule and stays within those checked before it, so the log line tells
  // which one refused it. The chunk cap case, for instance, claims 200,000 bytes so that 102,402
  // chunks do not already outnumber the bytes.
  const std::vector<Case> cases = {
      {"no chunks", chunk_of("a", 10, 0, 0, 1), nullptr},
      {"index at total", chunk_of("a", 10, 2, 2, 1), nullptr},
      {"size zero", chunk_of("a", 0, 1, 0, 1), "Rejecting file chunk: claimed file_size out of bounds"},
      {"size over maximum", chunk_of("a", 104'857'601, 1, 0, 1), "Rejecting file chunk: claimed file_size out of bounds"},
      {"fewer bytes than chunks", chunk_of("a", 5, 6, 0, 1), "Rejecting file chunk: claimed total_chunks out of bounds"},
      {"over the chunk cap", chunk_of("a", 200'000, 102'402, 0, 1),
       "Rejecting file chunk: claimed total_chunks out of bounds"},
      {"empty data", chunk_of("a", 10, 1, 0, 0),
       "Rejecting file chunk: chunk data length inconsistent with claimed file_size"},
      {"data over size", chunk_of("a", 10, 1, 0, 11),
       "Rejecting file chunk: chunk data length inconsistent with claimed file_size"},
  };
  // All cases share one sender and id. Each must still answer "invalid_chunk", so no refusal may
  // open an assembly or leave something behind that turns the next answer into another code.
  for (const auto& c : cases) {
    // A new sink for each case keeps the records of earlier cases out of the count.
    base::log::CaptureSink logs;
    EXPECT_EQ(refusal("p", c.chunk), "invalid_chunk") << c.name;
    const auto records = logs.records();
    if (c.log == nullptr) {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].message, c.log) << c.name;
    }
  }
  // At the limits: total equal to size, total at the cap, data equal to size.
  EXPECT_EQ(refusal("p", chunk_of("b", 6, 6, 0, 1)), std::nullopt);
  EXPECT_EQ(refusal("p", chunk_of("c", 102'401, 102'401, 0, 1)), std::nullopt);
  EXPECT_EQ(refusal("p", chunk_of("d", 10, 1, 0, 10)), std::nullopt);
  // Only b, c and d are open; none of the refused chunks for "a" left an assembly.
  EXPECT_EQ(manager.inbound_count(), 3u);
}

TEST_F(ManagerFixture, ChunksOfAnOpenAssembly) {
  ASSERT_EQ(refusal("p", chunk_of("a", 10, 3, 0, 4)), std::nullopt);
  // Size, chunk count and checksum must match what the first chunk claimed. A mismatch refuses
  // only that chunk: the assembly stays open, and the correct chunks further down are still
  // admitted.
  EXPECT_EQ(refusal("p", chunk_of("a", 11, 3, 1, 4)), "metadata_mismatch");
  EXPECT_EQ(refusal("p", chunk_of("a", 10, 4, 1, 4)), "metadata_mismatch");
  EXPECT_EQ(refusal("p", chunk_of("a", 10, 3, 1, 4, "other")), "metadata_mismatch");
  // 4 + 7 > 10.
  EXPECT_EQ(refusal("p", chunk_of("a", 10, 3, 1, 7)), "invalid_chunk");
  // Another name is not compared; a repeat replaces and counts once.
  FileChunk renamed = chunk_of("a", 10, 3, 1, 4);
  renamed.file_name = "other.bin";
  ASSERT_EQ(refusal("p", renamed), std::nullopt);
  env.advance_ms(5);
  auto again = feed("p", chunk_of("a", 10, 3, 1, 4));
  ASSERT_TRUE(again.is_accepted());
  // Indexes 0 and 1 are held, although index 1 came twice. 2 * 100 / 3 is 66 after rounding down.
  EXPECT_EQ(again.progress().received_chunks, 2u);
  EXPECT_EQ(again.progress().percentage, 66);
  EXPECT_EQ(again.progress().file_name, "f.bin");
  // A held chunk is charged its data plus 64 bytes: 2 * 64 + 4 + 4 = 136. The replaced copy of
  // index 1 no longer counts.
  EXPECT_EQ(manager.total_inbound_charge(), 2 * 64 + 8u);
  // Exactly reaching file_size is admitted.
  EXPECT_EQ(refusal("p", chunk_of("a", 10, 3, 2, 2)), std::nullopt);
}

TEST_F(ManagerFixture, AnotherSenderCannotTouchATransferItLearnedTheIdOf) {
  ASSERT_EQ(refusal("alice", chunk_of("shared", 10, 2, 0, 5)), std::nullopt);
  // The intruder's chunk opens an assembly of its own, whatever it claims.
  EXPECT_EQ(refusal("mallory", chunk_of("shared", 99, 9, 0, 5, "x")), std::nullopt);
  // Assemblies are kept by sender and id together, so one id can be open for two senders with
  // different sizes and chunk counts.
  EXPECT_EQ(manager.senders_of("shared"), (std::vector<std::string>{"alice", "mallory"}));
  // A failure of the intruder's transfer does not poison the real sender's id.
  ASSERT_TRUE(manager.cancel_file_transfer({"mallory", "shared"}));
  EXPECT_EQ(refusal("mallory", chunk_of("shared", 99, 9, 1, 5, "x")), "previously_failed");
  EXPECT_EQ(refusal("alice", chunk_of("shared", 10, 2, 1, 5)), std::nullopt);
  EXPECT_TRUE(manager.is_complete({"alice", "shared"}));
}

TEST_F(ManagerFixture, ConcurrencyLimitsAndTheFailedMemory) {
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(refusal("s" + std::to_string(s), chunk_of("t" + std::to_string(i), 10, 2, 0, 1)), std::nullopt);
  // Two senders with 16 transfers each fill all 32 places. s0 is at its own quota too, yet the
  // overall limit is the one reported, so it is checked first.
  EXPECT_EQ(refusal("s0", chunk_of("t16", 10, 2, 0, 1)), "too_many_transfers");
  ASSERT_TRUE(manager.cancel_file_transfer({"s1", "t0"}));
  // Room again, but the 17th of s0 is over its quota, and the id refused
  // earlier stays refused while its chunks keep coming.
  EXPECT_EQ(refusal("s0", chunk_of("t17", 10, 2, 0, 1)), "sender_quota_exceeded");
  EXPECT_EQ(refusal("s0", chunk_of("t16", 10, 2, 0, 1)), "previously_failed");
  EXPECT_EQ(refusal("s2", chunk_of("t0", 10, 2, 0, 1)), std::nullopt);

  // The hit at exactly 300 s renews the entry of t16, so one nanosecond later that entry is 1 ns
  // old. The assemblies, 16 of s0, 15 of s1 and 1 of s2, are then 300 s and 1 ns idle, which makes
  // the 32 swept.
  env.advance_ns(300 * kSecondNs);
  EXPECT_EQ(refusal("s0", chunk_of("t16", 10, 2, 0, 1)), "previously_failed");  // refreshes its entry
  env.advance_ns(1);
  // The sweep takes the 32 idle assemblies (remembering them) and the
  // failures not hit for more than 300 s, but keeps the refreshed one.
  EXPECT_EQ(manager.expire_stale(300 * kSecondNs).size(), 32u);
  EXPECT_EQ(refusal("s0", chunk_of("t16", 10, 2, 0, 1)), "previously_failed");
  // With its 16 assemblies swept, s0 is under its quota again and t17 may open.
  EXPECT_EQ(refusal("s0", chunk_of("t17", 10, 2, 0, 1)), std::nullopt);
  EXPECT_EQ(refusal("s1", chunk_of("t1", 10, 2, 1, 1)), "previously_failed");
}

TEST_F(ManagerFixture, StaleSweepIsStrictlyAfterTheLimit) {
  ASSERT_EQ(refusal("p", chunk_of("a", 10, 2, 0, 1)), std::nullopt);
  env.advance_ns(300 * kSecondNs);
  EXPECT_TRUE(manager.expire_stale(300 * kSecondNs).empty());
  env.advance_ns(1);
  // ExpiredTransfer lists the file id, the name and then the sender, while TransferKey puts the
  // sender first. All are strings, so a swapped order would still compile.
  EXPECT_EQ(manager.expire_stale(300 * kSecondNs), (std::vector<ExpiredTransfer>{{"a", "f.bin", "p"}}));
  EXPECT_EQ(manager.inbound_count(), 0u);
  EXPECT_EQ(refusal("p", chunk_of("a", 10, 2, 1, 1)), "previously_failed");
}

TEST(FileTransferBudget, ExactlyAtTheBudgetPassesOneByteOverDropsTheTransfer) {
  base::FakeEnv env;
  FileTransferLimits limits;
  limits.max_file_size = 1'000'000;
  // The budget has to cover what one transfer of max_file_size can charge, otherwise the
  // constructor raises it and the sums below no longer hold.
  limits.max_total_buffered_bytes = 2'000'000;
  FileTransferManager manager(env, limits);
  // Every transfer claims the same size and chunk count, and the lengths stay within that claim,
  // so only the budget can refuse a chunk here.
  auto admit = [&](const char* sender, const char* id, std::uint32_t index, std::size_t len) {
    return manager.process_file_chunk(sender, chunk_of(id, 1'000'000, 4, index, len));
  };
  ASSERT_TRUE(admit("p", "a", 0, 500'000).is_accepted());
  ASSERT_TRUE(admit("q", "b", 0, 500'000).is_accepted());
  // 1,000,128 held: a new transfer charging 64 + 999,808 reaches the budget exactly.
  ASSERT_TRUE(admit("q", "c", 0, 999'808).is_accepted());
  EXPECT_EQ(manager.total_inbound_charge(), 2'000'000u);
  // Replacing a held chunk by one of the same length adds nothing.
  ASSERT_TRUE(admit("q", "c", 0, 999'808).is_accepted());
  // One more chunk of an open transfer drops that whole transfer.
  auto refused = admit("p", "a", 1, 1);
  ASSERT_FALSE(refused.is_accepted());
  EXPECT_EQ(refused.rejection(), FileChunkRejection::BufferBudgetExhausted);
  EXPECT_FALSE(manager.get_file_progress({"p", "a"}));
  EXPECT_TRUE(manager.is_previously_failed({"p", "a"}));
  // Dropping p's transfer gives back 500,000 + 64 bytes, which is then all the room there is. A
  // first chunk of 500,001 bytes charges 500,065 and misses by one; 500,000 fits exactly.
  EXPECT_EQ(manager.total_inbound_charge(), 2'000'000u - 500'064u);
  // A new transfer one byte over the room is refused and remembered; an exact one fits.
  EXPECT_EQ(admit("r", "e", 0, 500'001).rejection(), FileChunkRejection::BufferBudgetExhausted);
  EXPECT_TRUE(manager.is_previously_failed({"r", "e"}));
  EXPECT_TRUE(admit("r", "f", 0, 500'000).is_accepted());
}

TEST(FileTransferBudget, ABudgetBelowOneMaximalTransferIsClamped) {
  base::FakeEnv env;
  base::log::CaptureSink logs;
  FileTransferLimits limits;
  limits.max_total_buffered_bytes = 1'000;
  FileTransferManager clamped(env, limits);
  // The floor is a maximal file in the largest number of chunks: 104,857,600 + 102,401 * 64 =
  // 111,411,264. With less, a transfer that passed admission could never be held whole.
  EXPECT_EQ(clamped.limits().max_total_buffered_bytes, 111'411'264u);
  EXPECT_EQ(logs.with_message("max_total_buffered_bytes below what one max_file_size transfer charges; clamping").size(),
            1u);
  FileTransferManager fixed(env);
  EXPECT_EQ(fixed.limits().max_total_buffered_bytes, 134'217'728u);
  EXPECT_EQ(fixed.limits().max_total_chunks(), 102'401u);
}

TEST_F(ManagerFixture, FailedMemoryKeepsTheNewest1024) {
  // The memory holds 1024 keys, so the 1025th pushes out the oldest, id0. The lookups below do not
  // renew a key's place either: id1 is looked up and still goes next.
  for (int i = 0; i < 1025; ++i) manager.remember_failed_transfer({"p", "id" + std::to_string(i)});
  EXPECT_FALSE(manager.is_previously_failed({"p", "id0"}));
  EXPECT_TRUE(manager.is_previously_failed({"p", "id1"}));
  EXPECT_TRUE(manager.is_previously_failed({"p", "id1024"}));
  // Remembering again does not move an id in the eviction order.
  manager.remember_failed_transfer({"p", "id1"});
  manager.remember_failed_transfer({"p", "fresh"});
  EXPECT_FALSE(manager.is_previously_failed({"p", "id1"}));
  EXPECT_TRUE(manager.is_previously_failed({"p", "id2"}));
}

// A total of 0 must give 0 percent instead of dividing by zero, and 100 is reached only when
// everything is done: 99 of 100 stays 99.
TEST(FileTransferProgressRule, WholePercentRoundedDown) {
  struct Case {
    std::uint64_t done, total;
    std::uint8_t percent;
  };
  // 53 and 59 of 100 are where single-precision arithmetic goes wrong.
  for (const Case c : {Case{1, 3, 33}, {2, 3, 66}, {53, 100, 53}, {59, 100, 59}, {99, 100, 99}, {7, 7, 100},
                       {0, 0, 0}}) {
    EXPECT_EQ(whole_percentage(c.done, c.total), c.percent) << c.done << "/" << c.total;
  }
}

// A transfer fed by `sender` from the chunks of `data`.
void feed_all(FileTransferManager& m, std::string_view sender, const std::vector<FileChunk>& chunks) {
  // A failed ASSERT leaves only this helper; the calling test carries on, so its own later checks
  // have to notice the missing chunks.
  for (const auto& c : chunks) ASSERT_TRUE(m.process_file_chunk(sender, c).is_accepted());
}

TEST_F(ManagerFixture, FinalizeHandsBackTheVerifiedBytes) {
  const base::Bytes data = pattern(70'000);
  auto chunks = manager.split_file("f", "photo.jpg", data).value();
  EXPECT_FALSE(manager.finalize_file({"p", "f"}));  // never seen
  feed_all(manager, "p", {chunks[0], chunks[2]});
  EXPECT_FALSE(manager.is_complete({"p", "f"}));
  // Finalizing too early returns nothing but harms nothing: the assembly keeps its two chunks, and
  // the id is not remembered as failed, since the missing chunk is admitted below.
  EXPECT_FALSE(manager.finalize_file({"p", "f"}));
  auto progress = manager.get_file_progress({"p", "f"});
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, (FileTransferProgress{"f", "photo.jpg", 70'000, 2, 3, 66}));
  // The same index twice: the bytes admitted last are the ones joined.
  FileChunk wrong = chunks[1];
  // The zeroed copy has the right length, so the size check could not tell it from the real chunk.
  // Only the checksum would fail if this first copy were the one joined.
  wrong.chunk_data.assign(wrong.chunk_data.size(), 0);
  feed_all(manager, "p", {wrong, chunks[1]});
  ASSERT_TRUE(manager.is_complete({"p", "f"}));
  auto bytes = manager.finalize_file({"p", "f"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, data);
  EXPECT_FALSE(manager.finalize_file({"p", "f"}));
  EXPECT_FALSE(manager.get_file_progress({"p", "f"}));
  // A finished id is not remembered: the same id may start again.
  EXPECT_TRUE(manager.process_file_chunk("p", chunks[0]).is_accepted());
}

TEST_F(ManagerFixture, FinalizeDropsAndRemembersWhatFailsVerification) {
  const base::Bytes data = pattern(100);
  std::string upper = sha_hex(data);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::vector<FileChunk> chunks;
    const char* warning;
  };
  // In the first case both chunks are admitted, as 30 + 30 stays under 100, and completeness
  // counts chunks, not bytes; the shortfall shows only at finalize. In the second the bytes are
  // right and only the letter case of the digest differs, so the comparison is of exact text.
  const std::vector<Case> cases = {
      {"fewer bytes than claimed",
       {FileChunk{"a", "n", 100, 2, 0, base::Bytes(30), sha_hex(data)},
        FileChunk{"a", "n", 100, 2, 1, base::Bytes(30), sha_hex(data)}},
       "File size mismatch — corrupted or tampered transfer"},
      {"upper-case checksum",
       {FileChunk{"b", "n", 100, 1, 0, data, upper}},
       "File checksum mismatch — corrupted or tampered transfer"},
  };
  for (const auto& c : cases) {
    feed_all(manager, "p", c.chunks);
    const TransferKey key{"p", c.chunks[0].file_id};
    ASSERT_TRUE(manager.is_complete(key)) << c.name;
    // The sink opens after feeding, so it catches only what finalize_file logs.
    base::log::CaptureSink logs;
    EXPECT_FALSE(manager.finalize_file(key)) << c.name;
    EXPECT_EQ(logs.with_message(c.warning).size(), 1u) << c.name;
    EXPECT_FALSE(manager.get_file_progress(key)) << c.name;
    EXPECT_EQ(refusal("p", c.chunks[0]), "previously_failed") << c.name;
  }
}

TEST_F(ManagerFixture, CancelRemovesAndRemembersTheTransfer) {
  // Cancelling an unknown transfer must not remember its id, or the chunk fed next would be
  // refused.
  EXPECT_FALSE(manager.cancel_file_transfer({"p", "a"}));
  ASSERT_EQ(refusal("p", chunk_of("a", 10, 2, 0, 5)), std::nullopt);
  EXPECT_TRUE(manager.cancel_file_transfer({"p", "a"}));
  EXPECT_EQ(manager.total_inbound_charge(), 0u);
  // Its late chunks are refused instead of opening an assembly that cannot complete.
  EXPECT_EQ(refusal("p", chunk_of("a", 10, 2, 1, 5)), "previously_failed");
}

}  // namespace
}  // namespace kestrane::file_transfer
