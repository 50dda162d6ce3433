/*
 * Loads one record and sorts the result into found, absent, dropped or skipped, opening sealed
 * categories on the way. A record that is corrupt, oversized or fails to open is removed if the
 * delete budget allows, and the caller gets ReadDropped either way. Budgets draw on a counter the
 * caller owns, so several loads can share one allowance.
 */
#include "persistence/read_gate.h"

#include <limits>

#include "base/log.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

void drop(protocol::ProtocolStateStorageProvider& store, std::string_view key_type, std::string_view key_id,
          DeleteBudget* budget) {
  if (DeleteBudget::try_spend(budget)) (void)store.remove(key_type, key_id);
}

}  // namespace

// Keeps a pointer to counter, which must outlive the budget. Two budgets made while it reads 5
// each have a share of 5, but together they can spend only 5.
DeleteBudget DeleteBudget::from_counter(std::uint64_t& counter) {
  DeleteBudget b;
  b.share = counter;
  b.remaining = &counter;
  return b;
}

bool DeleteBudget::try_spend(DeleteBudget* budget) {
  if (!budget) return true;
  if (budget->remaining && *budget->remaining > 0 && budget->spent < budget->share) {
    --*budget->remaining;
    ++budget->spent;
    if (budget->attempted < std::numeric_limits<std::uint64_t>::max()) ++budget->attempted;
    return true;
  }
  budget->exhausted = true;
  // Without enforce the deletion goes ahead past the limit, counted in attempted but not in spent,
  // and exhausted records that the limit was hit.
  if (budget->enforce) return false;
  if (budget->attempted < std::numeric_limits<std::uint64_t>::max()) ++budget->attempted;
  return true;
}

protocol::StateResult<ReadOutcome> load_protocol_state_record(const PersistContext& ctx,
                                                              protocol::ProtocolStateStorageProvider& store,
                                                              std::string_view key_type, std::string_view key_id,
                                                              DeleteBudget* budget) {
  auto loaded = store.load(key_type, key_id);
  if (!loaded) {
    // Only corruption condemns the record; other store errors go back to the caller and nothing is
    // deleted.
    if (loaded.error().kind() != protocol::ProtocolStateError::Kind::Corrupted) return std::unexpected(loaded.error());
    KLOG_WARN(kStorageLogTarget, "Protocol state record reported corrupt by its store; dropping",
              {"key_type", std::string(key_type)}, {"key_id", std::string(key_id)},
              {"detail", loaded.error().detail()});
    drop(store, key_type, key_id, budget);
    return ReadDropped{};
  }
  if (!loaded->has_value()) return ReadAbsent{};
  base::Bytes& value = **loaded;
  const bool sealed = is_sealed_category(classify_protocol_state_key_type(key_type));
  const std::size_t cap = sealed ? kSealedRecordValueLimit : kRecordValueLimit;
  if (value.size() > cap) {
    KLOG_WARN(kStorageLogTarget, "Dropping oversized protocol state record", {"key_type", std::string(key_type)},
              {"key_id", std::string(key_id)}, {"len", std::to_string(value.size())}, {"limit", std::to_string(cap)});
    drop(store, key_type, key_id, budget);
    return ReadDropped{};
  }
  if (!sealed) return ReadFound{std::move(value)};
  // A missing key says nothing about the record itself, so it stays stored and can be read once a
  // key is installed.
  if (!ctx.record_key) {
    KLOG_WARN(kStorageLogTarget, "Protocol state record key unavailable; skipping sealed record",
              {"key_type", std::string(key_type)}, {"key_id", std::string(key_id)});
    return ReadSkipped{};
  }
  auto opened = protocol::open_sealed_record(*ctx.record_key, key_type, key_id, value);
  if (opened) return ReadFound{std::move(*opened)};
  // This only feeds the log; the record is dropped whether or not it carries the prefix.
  const bool looks_sealed = value.size() >= 5 && base::as_chars(base::ByteView(value).first(4)) == "KTS1";
  KLOG_WARN(kStorageLogTarget, "Protocol state record failed to open; deleting", {"key_type", std::string(key_type)},
            {"key_id", std::string(key_id)}, {"sealed", looks_sealed ? "true" : "false"});
  drop(store, key_type, key_id, budget);
  return ReadDropped{};
}

}  // namespace kestrane::persistence
