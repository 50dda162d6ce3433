/*
 * Runs the storage conformance checks against the state file store, which must pass them all, and
 * against an in-memory provider that can break one rule of the storage contract at a time. The
 * provider keeps its records in a map keyed by type and id, and the flaw chosen at construction
 * bends how they are addressed, stored, loaded, removed or listed. Each broken variant must be
 * caught by the check meant for it, with the exact detail text. The JSON form of a report is
 * compared as well, including its escaping.
 */
#include <gtest/gtest.h>

#include <map>

#include "file_store/conformance.h"
#include "file_store/state_file_store.h"
#include "store_fixture.h"

namespace kestrane::file_store {
namespace {

using protocol::ProtocolStateError;
using protocol::StateResult;

// The order counts: the list is compared whole with the passed checks and spelled out in the
// expected JSON. A new check has to be added at the place where it runs.
const std::vector<std::string> kAllChecks = {
    "key_types_are_separate_namespaces", "store_then_load",
    "binary_values_round_trip",          "empty_value_is_not_missing",
    "store_overwrites",                  "absent_key_loads_as_none",
    "delete_removes_and_is_idempotent",  "list_keys_is_accurate_and_scoped",
    "unused_key_type_lists_empty",       "composed_key_ids_round_trip",
    "long_key_ids_round_trip",           "large_records_round_trip",
    "listed_records_can_all_be_deleted"};

// A provider with one deliberate contract breach at a time.
class FlawedProvider : public protocol::ProtocolStateStorageProvider {
 public:
  enum class Flaw { None, FlatNamespace, PrefixListing, NotFoundForAbsent, EmptyIsAbsent, Truncates, SecondDeleteFails };
  explicit FlawedProvider(Flaw flaw) : flaw_(flaw) {}

  StateResult<void> store(std::string_view type, std::string_view id, base::ByteView value) override {
    base::Bytes v(value.begin(), value.end());
    // Still reports success, so the loss shows only when the value is loaded: a record of 4194304
    // bytes comes back with 1000000, while one of a million or less is intact.
    if (flaw_ == Flaw::Truncates && v.size() > 1'000'000) v.resize(1'000'000);
    // Storing an empty value also erases an earlier one under the same key, so a later load finds
    // nothing.
    if (flaw_ == Flaw::EmptyIsAbsent && v.empty()) {
      records_.erase(address(type, id));
      return {};
    }
    records_[address(type, id)] = std::move(v);
    return {};
  }
  StateResult<std::optional<base::Bytes>> load(std::string_view type, std::string_view id) override {
    auto it = records_.find(address(type, id));
    if (it == records_.end()) {
      // The contract wants success with an empty optional for an absent key; this flaw turns the
      // same case into an error.
      if (flaw_ == Flaw::NotFoundForAbsent) return std::unexpected(ProtocolStateError(ProtocolStateError::Kind::NotFound, "x"));
      return std::optional<base::Bytes>{};
    }
    return std::optional<base::Bytes>{it->second};
  }
  StateResult<void> remove(std::string_view type, std::string_view id) override {
    // The erase stands first in the condition so that it runs whatever the flaw is. It returns 0
    // when the key was already gone.
    if (records_.erase(address(type, id)) == 0 && flaw_ == Flaw::SecondDeleteFails)
      return std::unexpected(ProtocolStateError(ProtocolStateError::Kind::DeleteFailed, "no such record"));
    return {};
  }
  StateResult<std::vector<std::string>> list_keys(std::string_view type) override {
    std::vector<std::string> ids;
    for (const auto& [addr, v] : records_) {
      // With this flaw, listing "storage_conformance_probe" also returns ids stored under
      // "storage_conformance_probe_other", because the longer name starts with the shorter.
      const bool match = flaw_ == Flaw::PrefixListing ? addr.first.ends_with(type) || addr.first.starts_with(type)
                                                      : addr.first == type;
      if (match || flaw_ == Flaw::FlatNamespace) ids.push_back(addr.second);
    }
    return ids;
  }

 private:
  // A flat namespace blanks the type, so one id under two types lands on the same map entry. The
  // stored type then no longer matches a real one, which is why list_keys lets that flaw through
  // separately.
  std::pair<std::string, std::string> address(std::string_view type, std::string_view id) const {
    return {flaw_ == Flaw::FlatNamespace ? std::string() : std::string(type), std::string(id)};
  }
  Flaw flaw_;
  std::map<std::pair<std::string, std::string>, base::Bytes> records_;
};

TEST(Conformance, TheStateFileStorePassesEveryCheck) {
  testing::ScratchDir dir;
  auto root = *create_store_dir(dir.path(), derive_storage_namespace("a", "b"));
  StateFileStore store(root, *open_store_lock(root, kStateLockFile), std::make_shared<base::FakeEnv>());
  auto report = run_conformance_checks(store);
  EXPECT_EQ(report.passed, kAllChecks);
  EXPECT_TRUE(report.failures.empty()) << report.failures[0].check << ": " << report.failures[0].detail;
  // The probe leaves nothing behind.
  EXPECT_TRUE(store.list_keys("storage_conformance_probe")->empty());
  EXPECT_TRUE(store.list_keys("storage_conformance_probe_other")->empty());
}

TEST(Conformance, ReportTextOfAConformingProvider) {
  FlawedProvider good(FlawedProvider::Flaw::None);
  std::string expected = "{\"passed\":[";
  for (std::size_t i = 0; i < kAllChecks.size(); ++i) expected += (i ? ",\"" : "\"") + kAllChecks[i] + "\"";
  expected += "],\"failures\":[]}";
  EXPECT_EQ(run_storage_conformance(good), expected);
}

TEST(Conformance, BrokenProvidersFailTheirCheck) {
  using Flaw = FlawedProvider::Flaw;
  struct Case {
    Flaw flaw;
    const char* check;
    const char* detail;
    // False for the two namespace breaches, after which no check may count as passed. Otherwise
    // passed and failed checks must add up to the full list.
    bool others_run;
  } cases[] = {
      {Flaw::FlatNamespace, "key_types_are_separate_namespaces",
       "the same key id in two key types collided: a write under one replaced the other", false},
      {Flaw::PrefixListing, "key_types_are_separate_namespaces",
       "list_keys named a record written under another key type", false},
      {Flaw::NotFoundForAbsent, "absent_key_loads_as_none", "absent keys must load as Ok(None), not NotFound", true},
      {Flaw::EmptyIsAbsent, "empty_value_is_not_missing", "stored value loaded back as missing", true},
      {Flaw::Truncates, "large_records_round_trip", "loaded 1000000 bytes, expected 4194304 (contents differ)", true},
      {Flaw::SecondDeleteFails, "delete_removes_and_is_idempotent",
       "second delete must succeed, got: Failed to delete protocol state: no such record", true},
  };
  for (const auto& c : cases) {
    FlawedProvider provider(c.flaw);
    auto report = run_conformance_checks(provider);
    ASSERT_FALSE(report.failures.empty()) << c.check;
    // Compares only the first failure, so a flaw may trip further checks without failing this
    // test.
    EXPECT_EQ(report.failures[0].check, c.check);
    EXPECT_EQ(report.failures[0].detail, c.detail);
    if (c.others_run)
      EXPECT_EQ(report.passed.size() + report.failures.size(), kAllChecks.size()) << c.check;
    else
      EXPECT_TRUE(report.passed.empty());
  }
}

TEST(Conformance, LeakedIdsAreQuotedInTheDetail) {
  ConformanceReport report;
  report.record("x", std::string("a \"quoted\" detail"));
  EXPECT_EQ(conformance_report_json(report), R"({"passed":[],"failures":[{"check":"x","detail":"a \"quoted\" detail"}]})");
}

}  // namespace
}  // namespace kestrane::file_store
