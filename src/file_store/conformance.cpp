/*
 * Runs a protocol-state provider through store, load, list and remove, and gathers the outcome as
 * passed check names and failures with a text. Each check returns nothing on success, or the text
 * of the first thing that went wrong. The isolation check comes first and ends the run if it
 * fails, because the purge after it removes whatever the listings name. The later checks work on
 * shared records under kP, so their order matters: the listing check expects the records left by
 * the ones before it, and the last check deletes them all.
 */
#include "file_store/conformance.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/json_writer.h"

namespace kestrane::file_store {
namespace {

using Provider = protocol::ProtocolStateStorageProvider;
using Detail = std::optional<std::string>;

// kO begins with the whole of kP and kS ends with it, so a provider that matches key types by
// prefix or by suffix lists their records under kP and fails the isolation check.
constexpr std::string_view kP = "storage_conformance_probe";
constexpr std::string_view kO = "storage_conformance_probe_other";
constexpr std::string_view kS = "suffixed_storage_conformance_probe";
// Nothing is ever stored under this key type, so its listing must come back empty.
constexpr std::string_view kU = "storage_conformance_probe_unused";
constexpr std::string_view kIsolation = "storage_conformance_isolation";
constexpr std::string_view kIsolationListing = "storage_conformance_isolation_listing";

base::ByteView bytes(std::string_view s) { return base::as_bytes(s); }

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Reads back under kP only. A failed load, a missing value and differing bytes each get their own
// text.
Detail check_round_trip(Provider& p, std::string_view key_id, base::ByteView expected) {
  auto loaded = p.load(kP, key_id);
  if (!loaded) return fmt::format("load failed: {}", loaded.error().display());
  if (!loaded->has_value()) return std::string("stored value loaded back as missing");
  const auto& value = **loaded;
  // The four-iterator form also compares lengths, so a truncated or extended value fails instead
  // of being read past its end.
  if (!std::equal(value.begin(), value.end(), expected.begin(), expected.end()))
    return fmt::format("loaded {} bytes, expected {} (contents differ)", value.size(), expected.size());
  return std::nullopt;
}

// Errors are passed over here: a failed listing skips that key type and remove results are
// dropped. check_purge lists again afterwards and reports what is left. kS needs no purge, as
// check_isolation removes its one record itself.
void purge_probe_key_types(Provider& p) {
  for (auto type : {kP, kO}) {
    auto ids = p.list_keys(type);
    if (!ids) continue;
    for (const auto& id : *ids) (void)p.remove(type, id);
  }
}

Detail check_isolation(Provider& p) {
  // The order matters for the first two: "theirs" goes under kO, then "mine" under kP with the
  // same id. A provider that ignores the key type overwrites the first, so loading from kO gives
  // "mine". The last two put an id under kO and kS that kP never receives.
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> writes[] = {
      {kO, {kIsolation, "theirs"}}, {kP, {kIsolation, "mine"}}, {kO, {kIsolationListing, "x"}},
      {kS, {kIsolationListing, "x"}}};
  Detail detail;
  bool stored = true;
  for (const auto& [type, record] : writes) {
    if (auto r = p.store(type, record.first, bytes(record.second)); !r) {
      detail = fmt::format("store failed, so isolation could not be checked and nothing was deleted: {}",
                           r.error().display());
      stored = false;
      break;
    }
  }
  if (stored) {
    auto theirs = p.load(kO, kIsolation);
    // Only the value "mine" proves a collision; a failed or empty load is not judged here.
    if (theirs && theirs->has_value() && base::as_chars(**theirs) == "mine")
      detail = "the same key id in two key types collided: a write under one replaced the other";
    if (!detail) {
      auto ids = p.list_keys(kP);
      // A failed listing is likewise left to check_listing, which reports it.
      if (ids && listed(*ids, kIsolationListing)) detail = "list_keys named a record written under another key type";
    }
  }
  (void)p.remove(kP, kIsolation);
  (void)p.remove(kO, kIsolation);
  (void)p.remove(kO, kIsolationListing);
  (void)p.remove(kS, kIsolationListing);
  return detail;
}

// store_text is a format string with one placeholder for the provider's error; fmt::runtime is
// needed because it is not a compile-time constant here.
Detail store_and_round_trip(Provider& p, std::string_view id, base::ByteView value, std::string_view store_text) {
  if (auto r = p.store(kP, id, value); !r) return fmt::format(fmt::runtime(store_text), r.error().display());
  return check_round_trip(p, id, value);
}

Detail check_overwrite(Provider& p) {
  // The values differ in length as well as content: a provider that keeps the old value loads 5
  // bytes instead of 6, and one that appends loads 11.
  for (auto v : {"first", "second"})
    if (auto r = p.store(kP, "overwrite", bytes(v)); !r) return fmt::format("store failed: {}", r.error().display());
  return check_round_trip(p, "overwrite", bytes("second"));
}

Detail check_absent(Provider& p) {
  auto loaded = p.load(kP, "never_written");
  if (!loaded) {
    // NotFound gets its own text because the contract reports absence as a successful load without
    // a value, not as an error.
    if (loaded.error().kind() == protocol::ProtocolStateError::Kind::NotFound)
      return std::string("absent keys must load as Ok(None), not NotFound");
    return fmt::format("load of an absent key failed: {}", loaded.error().display());
  }
  if (loaded->has_value()) return std::string("a key that was never written returned a value");
  return std::nullopt;
}

Detail check_delete(Provider& p) {
  if (auto r = p.store(kP, "deletable", bytes("x")); !r) return fmt::format("store/delete failed: {}", r.error().display());
  if (auto r = p.remove(kP, "deletable"); !r) return fmt::format("store/delete failed: {}", r.error().display());
  auto loaded = p.load(kP, "deletable");
  if (!loaded) return fmt::format("load after delete failed: {}", loaded.error().display());
  if (loaded->has_value()) return std::string("value survived a delete");
  // Removing a key that is already gone must succeed too. The id stays absent, which check_listing
  // relies on.
  if (auto r = p.remove(kP, "deletable"); !r)
    return fmt::format("second delete must succeed, got: {}", r.error().display());
  return std::nullopt;
}

std::string id_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    base::json::append_escaped(out, ids[i]);
  }
  return out + "]";
}

// Needs the records of the store, overwrite and delete checks, so it must run after them and
// before the purge. A store that failed earlier can therefore show up here again as an omitted id.
Detail check_listing(Provider& p) {
  if (auto r = p.store(kP, "shared_id", bytes("mine")); !r) return fmt::format("store failed: {}", r.error().display());
  if (auto r = p.store(kO, "shared_id", bytes("theirs")); !r) return fmt::format("store failed: {}", r.error().display());
  auto mine = p.list_keys(kP);
  if (!mine) return fmt::format("list_keys failed: {}", mine.error().display());
  for (auto id : {"basic", "binary", "empty", "overwrite", "shared_id"})
    if (!listed(*mine, id)) return fmt::format("list_keys omitted {}", id);
  if (listed(*mine, "deletable")) return std::string("list_keys named a deleted record");
  auto theirs = p.list_keys(kO);
  if (!theirs) return fmt::format("list_keys failed: {}", theirs.error().display());
  // Exactly one id is expected because the purge before the checks emptied kO and only shared_id
  // was stored there since.
  if (theirs->size() != 1 || (*theirs)[0] != "shared_id")
    return fmt::format("list_keys leaked across key types: {}", id_list_text(*theirs));
  return std::nullopt;
}

Detail check_unused(Provider& p) {
  auto ids = p.list_keys(kU);
  if (!ids) return fmt::format("list_keys on an unused key type failed: {}", ids.error().display());
  if (!ids->empty()) return fmt::format("an unused key type listed {} keys", ids->size());
  return std::nullopt;
}

Detail check_composed(Provider& p) {
  // Mixes slashes, dashes, a dot and underscores. A provider that encodes ids, for instance into
  // file names, must undo that in list_keys, since the id is compared byte for byte.
  constexpr std::string_view id = "space-1/doc.name_2/000000000000002a";
  if (auto r = p.store(kP, id, bytes("composed")); !r)
    return fmt::format("store with a composed key failed: {}", r.error().display());
  if (auto d = check_round_trip(p, id, bytes("composed"))) return d;
  auto ids = p.list_keys(kP);
  if (!ids) return fmt::format("list_keys failed: {}", ids.error().display());
  if (!listed(*ids, id)) return std::string("list_keys did not return a composed key verbatim");
  return std::nullopt;
}

Detail check_long(Provider& p) {
  // 128 + 1 + 128 + 1 + 16 gives 274 characters, more than the 255 bytes many file systems allow
  // in one name, so a provider that maps each id to a single file name must shorten it or split
  // it.
  const std::string id = std::string(128, 's') + "/" + std::string(128, 'd') + "/ffffffffffffffff";
  if (auto r = p.store(kP, id, bytes("long")); !r) return fmt::format("store with a long key failed: {}", r.error().display());
  return check_round_trip(p, id, bytes("long"));
}

Detail check_large(Provider& p) {
  // 4,194,304 bytes is 4 MiB.
  const base::Bytes value(4'194'304, 0xA5);
  if (auto r = p.store(kP, "large", value); !r)
    return fmt::format("store of a large record failed: {}", r.error().display());
  return check_round_trip(p, "large", value);
}

// Shows that remove accepts every id list_keys names, by listing again after the purge. It has to
// stay last, as it deletes the records the other checks use.
Detail check_purge(Provider& p) {
  purge_probe_key_types(p);
  for (auto type : {kP, kO}) {
    auto ids = p.list_keys(type);
    if (!ids) return fmt::format("list_keys failed: {}", ids.error().display());
    if (!ids->empty()) return fmt::format("{} records survived a listed delete in {}", ids->size(), type);
  }
  return std::nullopt;
}

}  // namespace

void ConformanceReport::record(std::string name, std::optional<std::string> detail) {
  if (detail)
    failures.push_back({std::move(name), std::move(*detail)});
  else
    passed.push_back(std::move(name));
}

ConformanceReport run_conformance_checks(Provider& p) {
  ConformanceReport report;
  auto isolation = check_isolation(p);
  // Passed as a copy, not moved, because the next line still tests it.
  report.record("key_types_are_separate_namespaces", isolation);
  if (isolation) return report;
  // Clears what an interrupted earlier run may have left, which would upset the listing checks. It
  // must not run before isolation has passed: ids listed from another key type could lead it to
  // delete records that are not the probe's.
  purge_probe_key_types(p);

  base::Bytes binary(256);
  // Covers each byte value from 0 to 255, so a provider that stops at a zero byte or treats values
  // as UTF-8 text fails.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
  report.record("store_then_load", store_and_round_trip(p, "basic", bytes("hello"), "store failed: {}"));
  report.record("binary_values_round_trip", store_and_round_trip(p, "binary", binary, "store failed: {}"));
  // A zero-length value must load as present; a provider that reports it as missing fails.
  report.record("empty_value_is_not_missing", store_and_round_trip(p, "empty", {}, "store failed: {}"));
  report.record("store_overwrites", check_overwrite(p));
  report.record("absent_key_loads_as_none", check_absent(p));
  report.record("delete_removes_and_is_idempotent", check_delete(p));
  report.record("list_keys_is_accurate_and_scoped", check_listing(p));
  report.record("unused_key_type_lists_empty", check_unused(p));
  report.record("composed_key_ids_round_trip", check_composed(p));
  report.record("long_key_ids_round_trip", check_long(p));
  report.record("large_records_round_trip", check_large(p));
  report.record("listed_records_can_all_be_deleted", check_purge(p));
  return report;
}

// Both arrays are written even when empty, so a reader finds "passed" and "failures" in every
// report.
std::string conformance_report_json(const ConformanceReport& report) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("passed");
  w.begin_array();
  for (const auto& name : report.passed) w.string(name);
  w.end_array();
  w.key("failures");
  w.begin_array();
  for (const auto& f : report.failures) {
    w.begin_object();
    w.key("check");
    w.string(f.check);
    w.key("detail");
    w.string(f.detail);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string run_storage_conformance(Provider& provider) {
  return conformance_report_json(run_conformance_checks(provider));
}

}  // namespace kestrane::file_store
