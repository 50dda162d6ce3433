/*
 * Converts the per-peer records to and from JSON and moves them between the store and the caller's
 * cache and gate. Lifecycle writes pass through persist_protocol_state_record and key package
 * loads through load_protocol_state_record, while direct deletes and the gate's listing go
 * straight to the store. The JSON readers work by position: a layout table fixes the index on
 * which the reading lambda picks a field. Of the store operations, only persist_welcome_lifecycle
 * returns its failure; the others log it, ignore it or give an empty result.
 */
#include "persistence/per_peer_records.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/json_types.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

// Indexed by the numeric value of WelcomeLifecycleState both when writing and when reading, so the
// order must follow the enum: Sent is 2 and takes entry 2.
constexpr std::string_view kLifecycleStateNames[] = {"Created", "SendAttempted", "Sent", "Failed", "Expired"};

using base::json::Presence;
// A field's position here is the index from_json switches on, so welcome_message is case 5, and
// moving an entry means moving its case. A record without unreachable_parks leaves parks at 0.
constexpr base::json::Field kLifecycleFields[] = {
    {"peer_id"},    {"group_id"},        {"state"},        {"attempt"},
    {"unreachable_parks", Presence::Optional}, {"welcome_message"}, {"next_retry_at", Presence::Optional},
    {"last_reason_code", Presence::Optional},  {"last_transport_error", Presence::Optional},
    {"created_at"}, {"expires_at"}};
constexpr base::json::RecordLayout kLifecycleLayout{"struct WelcomeLifecycleRecord", kLifecycleFields};

constexpr base::json::Field kKeyPackageFields[] = {{"key_package_data"}, {"local_expires_at_ms"}};
constexpr base::json::RecordLayout kKeyPackageLayout{"struct ReceivedKeyPackage", kKeyPackageFields};

void write_optional_text(base::json::Writer& w, std::string_view name, const std::optional<std::string>& v) {
  w.key(name);
  if (v)
    w.string(*v);
  else
    w.null();
}

}  // namespace

std::string WelcomeLifecycleRecord::to_json() const {
  std::string out;
  out.reserve(128);
  base::json::Writer w(out);
  w.begin_object();
  w.key("peer_id");
  w.string(peer_id);
  w.key("group_id");
  w.string(group_id);
  w.key("state");
  w.string(kLifecycleStateNames[static_cast<std::size_t>(state)]);
  w.key("attempt");
  w.unsigned_int(attempt);
  w.key("unreachable_parks");
  w.unsigned_int(unreachable_parks);
  w.key("welcome_message");
  welcome_message.serialize(w);
  write_optional_text(w, "next_retry_at",
                      next_retry_at ? std::optional<std::string>(next_retry_at->to_rfc3339()) : std::nullopt);
  // The code's numeric value picks its name, so kNames has to list the enumerators in that order.
  write_optional_text(w, "last_reason_code",
                      last_reason_code ? std::optional<std::string>(std::string(
                                             base::json::NamedEnum<core::TransportErrorCode>::kNames[static_cast<
                                                 std::size_t>(*last_reason_code)]))
                                       : std::nullopt);
  write_optional_text(w, "last_transport_error", last_transport_error);
  w.key("created_at");
  w.string(created_at.to_rfc3339());
  w.key("expires_at");
  w.string(expires_at.to_rfc3339());
  w.end_object();
  return out;
}

base::json::Result<WelcomeLifecycleRecord> WelcomeLifecycleRecord::from_json(std::string_view text) {
  namespace json = base::json;
  return json::read_whole(text, [](json::Reader& r) -> json::Result<WelcomeLifecycleRecord> {
    // Values gather in locals and the record is built only after read_record succeeds, so a failed
    // parse returns an error and no half-filled record.
    std::string peer_id, group_id;
    WelcomeLifecycleState state = WelcomeLifecycleState::Created;
    std::uint32_t attempt = 0, parks = 0;
    std::optional<core::Message> message;
    std::optional<base::UtcDateTime> next_retry_at, created_at, expires_at;
    std::optional<core::TransportErrorCode> reason;
    std::optional<std::string> transport_error;
    auto done = json::read_record(r, kLifecycleLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, peer_id);
        case 1: return json::read_into(r, group_id);
        case 2: {
          auto v = r.read_unit_variant(kLifecycleStateNames);
          if (!v) return std::unexpected(v.error());
          state = static_cast<WelcomeLifecycleState>(*v);
          return {};
        }
        case 3: return json::read_into(r, attempt);
        case 4: return json::read_into(r, parks);
        case 5: {
          auto m = core::read_stored_message(r);
          if (!m) return std::unexpected(m.error());
          message.emplace(std::move(*m));
          return {};
        }
        case 6: return json::read_into(r, next_retry_at);
        case 7: return json::read_into(r, reason);
        case 8: return json::read_into(r, transport_error);
        // next_retry_at must accept the null that to_json writes, while these two timestamps are
        // optional only as locals and use read_required because they are dereferenced below.
        case 9: return json::read_required(r, created_at);
        default: return json::read_required(r, expires_at);
      }
    });
    if (!done) return std::unexpected(done.error());
    // Dereferencing message and both timestamps relies on read_record having failed when a field
    // not marked Optional was missing.
    return WelcomeLifecycleRecord{std::move(peer_id), std::move(group_id), state,       attempt,     parks,
                                  std::move(*message), next_retry_at,     reason,      std::move(transport_error),
                                  *created_at,         *expires_at};
  });
}

base::json::Result<ReceivedKeyPackage> ReceivedKeyPackage::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) -> base::json::Result<ReceivedKeyPackage> {
    ReceivedKeyPackage out;
    auto done = base::json::read_record(r, kKeyPackageLayout, [&](std::size_t i) -> base::json::Result<void> {
      if (i == 0) return base::json::read_into(r, out.key_package_data);
      return base::json::read_into(r, out.local_expires_at_ms);
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

std::expected<void, protocol::ProtocolError> persist_welcome_lifecycle(const PersistContext& ctx,
                                                                       const WelcomeLifecycleRecord& record) {
  if (!ctx.state_store) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  const std::string json = record.to_json();
  // The key is peer_id alone, so records for two groups with the same peer share one key.
  auto stored =
      persist_protocol_state_record(ctx, *ctx.state_store, kWelcomeLifecyclesKeyType, record.peer_id, base::as_bytes(json));
  if (!stored)
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to persist welcome lifecycle for {}: {}", record.peer_id, stored.error().display())));
  return {};
}

std::optional<ReceivedKeyPackage> load_peer_key_packages(const PersistContext& ctx, std::string_view peer,
                                                         DeleteBudget* budget) {
  if (!ctx.state_store) return std::nullopt;
  auto read = load_protocol_state_record(ctx, *ctx.state_store, kPeerKeyPackagesKeyType, peer, budget);
  if (!read) return std::nullopt;
  const auto* found = std::get_if<ReadFound>(&*read);
  if (!found) return std::nullopt;
  // A record that opens but does not parse stays in the store, as the delete below is reached only
  // by expired packages.
  auto package = ReceivedKeyPackage::from_json(base::as_chars(found->value));
  if (!package) return std::nullopt;
  const std::int64_t now = ctx.env ? ctx.env->wall_clock_ms() : base::system_env()->wall_clock_ms();
  // Expiry is exclusive: with local_expires_at_ms at 1000, a clock of 999 returns the package and
  // 1000 does not. The sign is tested before the cast, since a negative time would become a huge
  // unsigned value and look expired; the next line returns the package in that case.
  if (now >= 0 && static_cast<std::uint64_t>(now) < package->local_expires_at_ms) return std::move(*package);
  if (now < 0) return std::move(*package);
  // When the budget refuses, the expired record stays stored but is still withheld from the
  // caller.
  if (DeleteBudget::try_spend(budget)) (void)ctx.state_store->remove(kPeerKeyPackagesKeyType, peer);
  return std::nullopt;
}

void delete_peer_key_package_record(protocol::ProtocolStateStorageProvider* store, std::string_view peer) {
  if (store) (void)store->remove(kPeerKeyPackagesKeyType, peer);
}

// A package already in the cache wins, and its expiry is not looked at here.
void ensure_peer_key_package_cached(const PersistContext& ctx, KeyPackageCache& live, std::string_view peer) {
  if (!live.empty() && live.find(peer) != live.end()) return;
  // The null budget puts no limit on deleting an expired record. An empty result adds nothing to
  // the cache, so the next call for this peer reads the store again.
  if (auto package = load_peer_key_packages(ctx, peer, nullptr))
    live.insert_or_assign(std::string(peer), std::move(*package));
}

void restore_both_create_gate(const PersistContext& ctx, BothCreateGate& gate) {
  if (!ctx.state_store) return;
  auto listed = ctx.state_store->list_keys(kBothCreateKeyType);
  if (!listed) {
    // NotFound counts as an empty listing and is not logged.
    if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound)
      KLOG_WARN(kStorageLogTarget, "Failed to list both-create owner gate from storage",
                {"error", listed.error().display()});
    return;
  }
  // With 20,000 keys listed, the first 16,384 in listing order are inserted and 3,616 are ignored
  // but stay in the store.
  const std::size_t take = std::min(listed->size(), kBothCreateGateCap);
  for (std::size_t i = 0; i < take; ++i) gate.insert((*listed)[i]);
  if (listed->size() > kBothCreateGateCap)
    KLOG_WARN(kStorageLogTarget,
              "Both-create owner gate listed more peers than any legitimate run can produce; ignoring the tail",
              {"listed", std::to_string(listed->size())}, {"cap", std::to_string(kBothCreateGateCap)});
  // The count is the whole gate, including peers it held before this call.
  if (!gate.empty())
    KLOG_INFO(kStorageLogTarget, "Restored both-create owner gate from storage", {"count", std::to_string(gate.size())});
}

}  // namespace kestrane::persistence
