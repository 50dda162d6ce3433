/*
 * Converts the entry kept for an encryption-capable peer to JSON and back, and writes it to the
 * secure store under the peer's id. The field table, to_json and the index tests in from_json
 * describe the same three members and have to change together.
 */
#include "persistence/encryption_capable_records.h"

#include "base/json_record.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

// A field's position here is the index from_json receives: 0 is last_seen_ms, 1
// ctrl_freshness_proved, 2 last_reset_ms. Reordering the table alone would send values to the
// wrong members.
constexpr json::Field kEncryptionCapableFields[] = {{"last_seen_ms"},
                                   {"ctrl_freshness_proved", json::Presence::Defaulted},
                                   {"last_reset_ms", json::Presence::Defaulted}};
constexpr json::RecordLayout kEncryptionCapableLayout{"struct EncryptionCapableEntry", kEncryptionCapableFields};

}  // namespace

std::string EncryptionCapableEntry::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "last_seen_ms", last_seen_ms);
  json::write_member(w, "ctrl_freshness_proved", ctrl_freshness_proved);
  json::write_member(w, "last_reset_ms", last_reset_ms);
  w.end_object();
  return out;
}

json::Result<EncryptionCapableEntry> EncryptionCapableEntry::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<EncryptionCapableEntry> {
    EncryptionCapableEntry out;
    auto done = json::read_record(r, kEncryptionCapableLayout, [&](std::size_t i) -> json::Result<void> {
      if (i == 0) return json::read_into(r, out.last_seen_ms);
      if (i == 1) return json::read_into(r, out.ctrl_freshness_proved);
      return json::read_into(r, out.last_reset_ms);
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

protocol::MlsStorageResult<void> persist_encryption_capable_entry(const PersistContext& ctx, std::string_view peer,
                                                                  const EncryptionCapableEntry& entry) {
  // A missing store is an error rather than a silent success, so the caller learns that the peer
  // was not kept.
  if (!ctx.secure_store)
    return std::unexpected(protocol::MlsStorageError(protocol::MlsStorageError::Kind::Unavailable, "no secure store"));
  const std::string json = entry.to_json();
  return ctx.secure_store->store(kEncryptionCapableLabel, peer, base::as_bytes(json));
}

}  // namespace kestrane::persistence
