/*
 * Drives a window that admits a key and then suppresses it until 300 seconds have passed, with the
 * time handed in by the caller. The table holds at most 256 keys, so the tests also check which
 * ones give way when it is full.
 */
#include "groups/report_window.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::groups {
namespace {

constexpr MonoNs kReportSecond = kNsPerSecond;

TEST(ReportWindow, AKeyIsSuppressedForLessThanThreeHundredWholeSeconds) {
  const struct {
    MonoNs second_at;
    bool reported;
  } cases[] = {
      {10 * kReportSecond, false},
      {300 * kReportSecond - 1, false},  // 299 whole seconds
      {300 * kReportSecond, true},
  };
  for (const auto& c : cases) {
    ReportWindow<std::string> window;
    EXPECT_TRUE(window.admit("g|c|1", 0));
    EXPECT_EQ(window.admit("g|c|1", c.second_at), c.reported) << c.second_at;
    // A suppressed report does not extend the window.
    if (!c.reported) {
      EXPECT_TRUE(window.admit("g|c|1", 300 * kReportSecond));
    }
  }
  ReportWindow<std::string> window;
  // Keys that differ only in their last part do not suppress each other.
  EXPECT_TRUE(window.admit("g|c|enforced", 0));
  EXPECT_TRUE(window.admit("g|c|merged", 0));
}

TEST(ReportWindow, AFullTableDropsExpiredKeysFirstThenTheEarliest) {
  ReportWindow<int> fresh;
  // Key k enters at second k + 1, so at second 260 key 0 is 259 seconds old: nothing has expired,
  // and the earliest goes.
  for (int k = 0; k < 256; ++k) EXPECT_TRUE(fresh.admit(k, (1 + k) * kReportSecond));
  EXPECT_TRUE(fresh.admit(1000, 260 * kReportSecond));
  EXPECT_EQ(fresh.size(), 256u);
  EXPECT_FALSE(fresh.contains(0));
  EXPECT_TRUE(fresh.contains(1));

  ReportWindow<int> aged;
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(aged.admit(k, 0));
  for (int k = 10; k < 256; ++k) EXPECT_TRUE(aged.admit(k, 200 * kReportSecond));
  // The 246 keys aged 100 seconds stay, and the new one makes 247.
  EXPECT_TRUE(aged.admit(1000, 300 * kReportSecond));
  EXPECT_EQ(aged.size(), 247u);  // the ten expired keys went, nothing fresh
  EXPECT_TRUE(aged.contains(10));
  EXPECT_FALSE(aged.contains(9));
}

}  // namespace
}  // namespace kestrane::groups
