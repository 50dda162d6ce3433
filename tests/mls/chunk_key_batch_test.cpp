// The media-chunk road writes the keys its messages consume once per batch:
// at the batch, with any other write of the group, and when the kept groups
// are written back; a crash loses only chunk keys, and what the sender sends
// after it still opens.

#include <gtest/gtest.h>

#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;
using testing::str;
using testing::text;

constexpr int kChunkBatch = static_cast<int>(kChunkKeyBatch);

struct ChunkKeyPair {
  Install a{1}, b{2};

  ChunkKeyPair() {
    EXPECT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
    auto first = a.mls->encrypt_for_user(b.id(), text("hello"));
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(b.mls->accept_session_welcome(a.mls->get_pending_welcome(b.id()).value().value()).has_value());
    EXPECT_TRUE(b.mls->decrypt_from_user(*first, a.id()).has_value());
  }
  EncryptedMessage from_a(std::string_view body) {
    auto m = a.mls->encrypt_for_session(b.id(), text(body));
    EXPECT_TRUE(m.has_value()) << m.error().display();
    return *m;
  }
  // `n` chunks from A, each opened by B on the chunk road.
  std::vector<EncryptedMessage> chunks(int n) {
    std::vector<EncryptedMessage> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(from_a("chunk " + std::to_string(i)));
      auto opened = b.mls->decrypt_chunk_from_user(out.back(), a.id());
      EXPECT_TRUE(opened.has_value()) << opened.error().display();
    }
    return out;
  }
  // Whether B refuses every one of `sent` on the chunk road.
  bool refuses_all(const std::vector<EncryptedMessage>& sent) {
    for (const auto& m : sent) {
      if (b.mls->decrypt_chunk_from_user(m, a.id()).has_value()) return false;
    }
    return true;
  }
};

TEST(ChunkKeyBatch, TheReceiverWritesOncePerBatchAndWhenWrittenBack) {
  ChunkKeyPair p;
  p.b.storage->reset_counts();
  std::vector<EncryptedMessage> sent;
  for (int i = 0; i < 2 * kChunkBatch + 5; ++i) {
    auto more = p.chunks(1);
    sent.push_back(more[0]);
    ASSERT_EQ(p.b.storage->writes, (i + 1) / kChunkBatch) << "after chunk " << i;
  }
  EXPECT_EQ(p.b.storage->loads, 0);
  EXPECT_FALSE(p.b.mls->decrypt_chunk_from_user(sent.back(), p.a.id()).has_value())
      << "an unwritten key is gone from memory all the same";
  // The refusal dropped the group; what it opens next comes from storage,
  // so the rest is checked on a fresh pair of batches.
  p.b.restart();
  p.b.storage->reset_counts();
  sent = p.chunks(5);
  EXPECT_EQ(p.b.storage->writes, 0);
  p.b.mls->write_back_kept_groups();
  EXPECT_EQ(p.b.storage->writes, 1);
  p.b.mls->write_back_kept_groups();
  EXPECT_EQ(p.b.storage->writes, 1) << "nothing left to write";
  p.b.restart();
  EXPECT_TRUE(p.refuses_all(sent)) << "written back before the restart";
}

// B crashes (a new manager, nothing written on the way out) with chunk keys
// not yet written, A carrying on or restarted itself: what A sends next
// opens, and the one-to-one message written at once before the chunks stays
// refused.
TEST(ChunkKeyBatch, ACrashMidBatchLosesOnlyChunkKeys) {
  for (const int before : {1, kChunkBatch - 1}) {
    for (const bool sender_restarts : {false, true}) {
      SCOPED_TRACE("chunks before the crash: " + std::to_string(before) +
                   (sender_restarts ? ", the sender restarted" : ""));
      ChunkKeyPair p;
      const EncryptedMessage text_before = p.from_a("text before");
      ASSERT_TRUE(p.b.mls->decrypt_from_user(text_before, p.a.id()).has_value());
      (void)p.chunks(before);
      p.b.restart();
      if (sender_restarts) p.a.restart();
      EXPECT_FALSE(p.b.mls->decrypt_from_user(text_before, p.a.id()).has_value());
      (void)p.chunks(kChunkBatch + 2);
      const EncryptedMessage text_after = p.from_a("text after");
      EXPECT_EQ(str(p.b.mls->decrypt_from_user(text_after, p.a.id()).value()), "text after");
      p.b.restart();
      EXPECT_FALSE(p.b.mls->decrypt_from_user(text_after, p.a.id()).has_value());
    }
  }
}

// Any other write of B's session carries the chunk keys consumed before it:
// after a crash neither they nor the message replay, and the batch counts
// afresh from that write.
TEST(ChunkKeyBatch, AnotherWriteOfTheGroupCoversTheChunkKeys) {
  struct Case {
    const char* name;
    void (*write)(ChunkKeyPair&, std::vector<EncryptedMessage>& replays);
  };
  const Case cases[] = {
      {"a one-to-one message received",
       [](ChunkKeyPair& p, std::vector<EncryptedMessage>& replays) {
         replays.push_back(p.from_a("text"));
         EXPECT_TRUE(p.b.mls->decrypt_from_user(replays.back(), p.a.id()).has_value());
       }},
      {"B's own message under a new reservation",
       [](ChunkKeyPair& p, std::vector<EncryptedMessage>&) {
         EXPECT_TRUE(p.b.mls->encrypt_for_session(p.a.id(), text("reply")).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkKeyPair p;
    std::vector<EncryptedMessage> replays = p.chunks(3);
    p.b.storage->reset_counts();
    c.write(p, replays);
    EXPECT_EQ(p.b.storage->writes, 1);
    (void)p.chunks(kChunkBatch - 1);
    EXPECT_EQ(p.b.storage->writes, 1) << "the batch starts again from that write";
    p.b.restart();
    EXPECT_TRUE(p.refuses_all(replays));
  }
}

// A failed operation on B's session drops the kept group; the chunk keys it
// held beyond storage are written first, or its reload would derive them
// again: the chunks would open a second time, and one re-wrapped as
// one-to-one text would reach the text road as a message from A.
TEST(ChunkKeyBatch, AFailedOperationKeepsTheChunkKeysConsumed) {
  struct Case {
    const char* name;
    // Makes one operation on B's session fail, `chunks` already opened.
    void (*fail)(ChunkKeyPair&, const std::vector<EncryptedMessage>& chunks, const EncryptedMessage& text_before);
  };
  const Case cases[] = {
      {"a consumed chunk replayed",
       [](ChunkKeyPair& p, const std::vector<EncryptedMessage>& chunks, const EncryptedMessage&) {
         EXPECT_FALSE(p.b.mls->decrypt_chunk_from_user(chunks[0], p.a.id()).has_value());
       }},
      {"a consumed text replayed",
       [](ChunkKeyPair& p, const std::vector<EncryptedMessage>&, const EncryptedMessage& text_before) {
         EXPECT_FALSE(p.b.mls->decrypt_from_user(text_before, p.a.id()).has_value());
       }},
      {"B's own message failing to seal",
       [](ChunkKeyPair& p, const std::vector<EncryptedMessage>&, const EncryptedMessage&) {
         p.b.storage->fail_labels.insert("message_secrets");
         EXPECT_FALSE(p.b.mls->encrypt_for_session(p.a.id(), text("reply")).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkKeyPair p;
    const EncryptedMessage text_before = p.from_a("text before");
    ASSERT_TRUE(p.b.mls->decrypt_from_user(text_before, p.a.id()).has_value());
    p.b.storage->reset_counts();
    const std::vector<EncryptedMessage> chunks = p.chunks(5);
    ASSERT_EQ(p.b.storage->writes, 0) << "the chunk keys are held in memory only";
    c.fail(p, chunks, text_before);

    const EncryptedMessage& rewrapped = chunks.back();
    EXPECT_FALSE(p.b.mls->process_incoming_text(rewrapped, rewrapped.ciphertext, p.a.id()).has_value())
        << "a chunk re-wrapped as text";
    EXPECT_TRUE(p.refuses_all({chunks.begin() + 1, chunks.end() - 1}));
    // A's traffic goes on.
    (void)p.chunks(2);
    EXPECT_EQ(str(p.b.mls->decrypt_from_user(p.from_a("text after"), p.a.id()).value()), "text after");
  }
}

}  // namespace
}  // namespace kestrane::mls
