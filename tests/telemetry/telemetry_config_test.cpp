/*
 * Runs validate_telemetry_config over a table of changes to a valid configuration, and pins the
 * default field values and the OS names. Each row starts from a fresh valid_config(), applies its
 * change and compares the outcome with either acceptance or the exact error text for one field.
 * Rows that break two fields fix the order of the checks, because the error names the first
 * refused field.
 */
#include "telemetry/telemetry_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "telemetry/test_config.h"

namespace kestrane::telemetry {
namespace {

struct Case {
  const char* what;
  std::function<void(TelemetryConfig&)> change;
  std::optional<std::string> refused;  // the field named, or accepted
};

TEST(TelemetryConfig, ValidationNamesTheFirstRefusedField) {
  // Limits are tested on both sides: 999 is refused and 1000 accepted for the flush interval,
  // 1048576 accepted and 1048577 refused for the batch size.
  const Case cases[] = {
      {"defaults", [](TelemetryConfig&) {}, std::nullopt},
      {"flush interval 999", [](TelemetryConfig& c) { c.flush_interval_ms = 999; }, "flush_interval_ms"},
      {"flush interval 1000", [](TelemetryConfig& c) { c.flush_interval_ms = 1'000; }, std::nullopt},
      {"batch bytes 0", [](TelemetryConfig& c) { c.max_batch_bytes = 0; }, "max_batch_bytes"},
      {"batch bytes 1", [](TelemetryConfig& c) { c.max_batch_bytes = 1; }, std::nullopt},
      {"batch bytes 1048576", [](TelemetryConfig& c) { c.max_batch_bytes = 1'048'576; }, std::nullopt},
      {"batch bytes 1048577", [](TelemetryConfig& c) { c.max_batch_bytes = 1'048'577; }, "max_batch_bytes"},
      {"buffered records 0", [](TelemetryConfig& c) { c.max_buffered_records = 0; }, "max_buffered_records"},
      {"api key with a tab", [](TelemetryConfig& c) { c.api_key = "a\tb"; }, "api_key"},
      {"api key above 0x7E", [](TelemetryConfig& c) { c.api_key = "a\x7f"; }, "api_key"},
      {"api key with UTF-8", [](TelemetryConfig& c) { c.api_key = "cl\xc3\xa9"; }, "api_key"},
      {"api key with a space", [](TelemetryConfig& c) { c.api_key = "a b"; }, std::nullopt},
      {"empty app id", [](TelemetryConfig& c) { c.app_id.clear(); }, "app_id"},
      {"empty app version", [](TelemetryConfig& c) { c.app_version.clear(); }, "app_version"},
      {"empty api key and app id", [](TelemetryConfig& c) { c.api_key.clear(); c.app_id.clear(); }, "api_key"},
      {"app version before batch bytes",
       [](TelemetryConfig& c) {
         // Both fields are bad here and app_version must be the one named, so its check has to
         // stay ahead of the one for max_batch_bytes.
         c.app_version.clear();
         c.max_batch_bytes = 0;
       },
       "app_version"},
      {"buffered records before flush interval",
       [](TelemetryConfig& c) {
         c.max_buffered_records = 0;
         c.flush_interval_ms = 1;
       },
       "max_buffered_records"},
  };
  for (const Case& c : cases) {
    TelemetryConfig config = testing::valid_config();
    c.change(config);
    const auto result = validate_telemetry_config(config);
    if (!c.refused) {
      EXPECT_TRUE(result.has_value()) << c.what;
      continue;
    }
    // error() may be read only when there is no value, so a wrongly accepted row ends the test
    // here.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().display(), "telemetry config invalid: " + *c.refused) << c.what;
  }
}

TEST(TelemetryConfig, DefaultsAndOsTexts) {
  const TelemetryConfig c;
  EXPECT_EQ(c.app_version, "0.0.0");
  EXPECT_EQ(c.flush_interval_ms, 30'000u);
  EXPECT_EQ(c.max_batch_bytes, 262'144u);
  EXPECT_EQ(c.max_buffered_records, 4'096u);
  EXPECT_TRUE(c.scrub_identifiers);
  EXPECT_EQ(c.mls_verbosity, MlsVerbosity::Normal);
  EXPECT_EQ(c.metrics_interval_ms, 5'000u);
  EXPECT_FALSE(c.include_device_id || c.debug_logging || c.routing_decisions || c.mls_events_unthrottled);
  const char* names[] = {"ios", "android", "linux", "macos", "windows", "other"};
  // The cast ties the enum values 0 to 5 to this order of names, so inserting or moving an
  // enumerator breaks the check.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(os_text(static_cast<TelemetryOs>(i)), names[i]);
}

}  // namespace
}  // namespace kestrane::telemetry
