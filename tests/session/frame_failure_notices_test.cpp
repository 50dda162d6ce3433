#include "session/frame_failure_notices.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrane::session {
namespace {

using protocol::SecurityWarningKind;
using protocol::event::UnopenedRoad;
using protocol::event::MessageDecryptionFailed;
using protocol::event::SecurityWarning;

MessageDecryptionFailed notice_failure_of(const std::string& sender, const std::string& id) {
  return MessageDecryptionFailed{id, sender, protocol::DecryptionErrorCode::InvalidCiphertext, "reason of " + id};
}

SecurityWarning notice_warning_of(const std::string& peer, SecurityWarningKind kind, const std::string& reason) {
  return SecurityWarning{peer, kind, reason};
}

// Each sender's first failure is told at once; the rest of its quarter of
// an hour are told together, by the tick once it is over or by the next
// failure after it, naming the latest and counting them all. Senders do
// not hold each other back.
TEST(FrameFailureNotices, ASendersFailuresAreToldOnceAQuarterOfAnHourWithTheirCount) {
  FrameFailureNotices notices;
  constexpr std::int64_t kQuarter = kFrameNoticeIntervalMs;
  constexpr UnopenedRoad kMessage = UnopenedRoad::Message;
  auto told = notices.failed(notice_failure_of("bob", "m1"), kMessage, 0);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->count, 1u);
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "m2"), kMessage, 1'000));
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "m3"), kMessage, 2'000));
  ASSERT_TRUE(notices.failed(notice_failure_of("carol", "c1"), kMessage, 2'000)) << "another sender is told at once";
  EXPECT_TRUE(notices.due(kQuarter - 1).empty());

  auto due = notices.due(kQuarter);
  ASSERT_EQ(due.size(), 1u);
  const auto* held = due[0].get<MessageDecryptionFailed>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->sender, "bob");
  EXPECT_EQ(held->message_id, "m3");
  EXPECT_EQ(held->reason, "reason of m3");
  EXPECT_EQ(held->count, 2u);
  EXPECT_TRUE(notices.due(3 * kQuarter).empty()) << "nothing held";

  // Held, then the next failure after the quarter tells them all at once.
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "m4"), kMessage, kQuarter + 10));
  told = notices.failed(notice_failure_of("bob", "m5"), kMessage, 2 * kQuarter);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->message_id, "m5");
  EXPECT_EQ(told->count, 2u);
  EXPECT_TRUE(notices.due(10 * kQuarter).empty());
}

// A sender's messages and file chunks that do not open, its frames dropped
// from the queue waiting for its session, and each kind of security
// warning keep intervals of their own: a flood of one does not
// hold back the first of another. A warning counts the frames it tells of
// as a failure does.
TEST(FrameFailureNotices, EachKindOfFailureOfASenderIsBoundedApart) {
  FrameFailureNotices notices;
  constexpr std::int64_t kQuarter = kFrameNoticeIntervalMs;
  const SecurityWarningKind kSession = SecurityWarningKind::SessionSenderGroupMismatch;
  const SecurityWarningKind kMedia = SecurityWarningKind::MediaSenderGroupMismatch;
  ASSERT_TRUE(notices.failed(notice_failure_of("bob", "m1"), UnopenedRoad::Message, 0));
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "m2"), UnopenedRoad::Message, 10));
  ASSERT_TRUE(notices.failed(notice_failure_of("bob", "f1"), UnopenedRoad::FileChunk, 20)) << "a chunk is told apart";
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "f2"), UnopenedRoad::FileChunk, 30));
  ASSERT_TRUE(notices.failed(notice_failure_of("bob", "q1"), UnopenedRoad::SessionQueue, 35))
      << "a drop from the queue waiting for the session is told apart";

  auto told = notices.warned(notice_warning_of("bob", kSession, "w1"), 40);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->count, 1u);
  for (int i = 2; i <= 5; ++i)
    EXPECT_FALSE(notices.warned(notice_warning_of("bob", kSession, "w" + std::to_string(i)), 40 + i));
  ASSERT_TRUE(notices.warned(notice_warning_of("bob", kMedia, "v1"), 50)) << "another kind is told at once";
  ASSERT_TRUE(notices.warned(notice_warning_of("carol", kSession, "x1"), 60)) << "another peer is told at once";

  auto due = notices.due(kQuarter + 100);
  ASSERT_EQ(due.size(), 3u);
  std::map<std::string, std::uint32_t> counts;
  for (const auto& e : due) {
    if (const auto* f = e.get<MessageDecryptionFailed>()) counts[f->message_id] = f->count;
    if (const auto* w = e.get<SecurityWarning>()) counts[w->reason] = w->count;
  }
  EXPECT_EQ(counts, (std::map<std::string, std::uint32_t>{{"m2", 1}, {"f2", 1}, {"w5", 4}}));
  EXPECT_TRUE(notices.due(10 * kQuarter).empty());
}

}  // namespace
}  // namespace kestrane::session
