#include "session/decryption_failure_notices.h"

#include <gtest/gtest.h>

namespace kestrane::session {
namespace {

using protocol::event::MessageDecryptionFailed;

MessageDecryptionFailed notice_failure_of(const std::string& sender, const std::string& id) {
  return MessageDecryptionFailed{id, sender, protocol::DecryptionErrorCode::InvalidCiphertext, "reason of " + id};
}

// Each sender's first failure is told at once; the rest of its quarter of
// an hour are told together, by the tick once it is over or by the next
// failure after it, naming the latest and counting them all. Senders do
// not hold each other back.
TEST(DecryptionFailureNotices, ASendersFailuresAreToldOnceAQuarterOfAnHourWithTheirCount) {
  DecryptionFailureNotices notices;
  constexpr std::int64_t kQuarter = kDecryptionNoticeIntervalMs;
  auto told = notices.failed(notice_failure_of("bob", "m1"), 0);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->count, 1u);
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "m2"), 1'000));
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "m3"), 2'000));
  ASSERT_TRUE(notices.failed(notice_failure_of("carol", "c1"), 2'000)) << "another sender is told at once";
  EXPECT_TRUE(notices.due(kQuarter - 1).empty());

  auto due = notices.due(kQuarter);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].sender, "bob");
  EXPECT_EQ(due[0].message_id, "m3");
  EXPECT_EQ(due[0].reason, "reason of m3");
  EXPECT_EQ(due[0].count, 2u);
  EXPECT_TRUE(notices.due(3 * kQuarter).empty()) << "nothing held";

  // Held, then the next failure after the quarter tells them all at once.
  EXPECT_FALSE(notices.failed(notice_failure_of("bob", "m4"), kQuarter + 10));
  told = notices.failed(notice_failure_of("bob", "m5"), 2 * kQuarter);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->message_id, "m5");
  EXPECT_EQ(told->count, 2u);
  EXPECT_TRUE(notices.due(10 * kQuarter).empty());
}

}  // namespace
}  // namespace kestrane::session
