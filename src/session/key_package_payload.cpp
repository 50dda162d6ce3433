/*
 * Turns a KeyPackagePayload into a JSON object and back, and folds a list of data versions into
 * bits. Writer and reader meet in the field names: the writer emits them one by one, while the
 * reader matches them against a table and picks the target by table index. The two fields without
 * a default pass through optionals before they reach the payload.
 */
#include "session/key_package_payload.h"

#include "base/json_record.h"

namespace kestrane::session {
namespace {

using base::json::Presence;

// The position in this table is the index that the switch in read_key_package_payload receives:
// user_id is 0, nostr_pubkey is 10. Inserting or moving an entry means renumbering the cases
// there. Entries marked Defaulted may be absent and then keep the initial value from the struct.
constexpr base::json::Field kKeyPackageFields[] = {
    {"user_id"},
    {"key_package_data"},
    {"remaining_lifetime_ms", Presence::Defaulted},
    {"timestamp_ms", Presence::Defaulted},
    {"session_reset", Presence::Defaulted},
    {"wire_versions", Presence::Defaulted},
    {"env_versions", Presence::Defaulted},
    {"rich_versions", Presence::Defaulted},
    {"data_versions", Presence::Defaulted},
    {"ctrl_versions", Presence::Defaulted},
    {"nostr_pubkey", Presence::Defaulted},
    {"wants_key_package", Presence::Defaulted},
};
constexpr base::json::RecordLayout kKeyPackageLayout{"struct KeyPackagePayload", kKeyPackageFields};

}  // namespace

std::string write_key_package_payload(const KeyPackagePayload& p) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  base::json::write_member(w, "user_id", p.user_id);
  base::json::write_member(w, "key_package_data", p.key_package_data);
  base::json::write_member(w, "remaining_lifetime_ms", p.remaining_lifetime_ms);
  base::json::write_member(w, "timestamp_ms", p.timestamp_ms);
  base::json::write_member(w, "session_reset", p.session_reset);
  base::json::write_member(w, "wire_versions", p.wire_versions);
  base::json::write_member(w, "env_versions", p.env_versions);
  base::json::write_member(w, "rich_versions", p.rich_versions);
  base::json::write_member(w, "data_versions", p.data_versions);
  base::json::write_member(w, "ctrl_versions", p.ctrl_versions);
  base::json::write_member_if(w, "nostr_pubkey", p.nostr_pubkey);
  // A false flag leaves no member behind, and the reader's default of false restores it.
  if (p.wants_key_package) base::json::write_member(w, "wants_key_package", true);
  w.end_object();
  return out;
}

base::json::Result<KeyPackagePayload> read_key_package_payload(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) -> base::json::Result<KeyPackagePayload> {
    KeyPackagePayload p;
    std::optional<std::string> user_id;
    std::optional<base::Bytes> data;
    auto done = base::json::read_record(r, kKeyPackageLayout, [&](std::size_t i) -> base::json::Result<void> {
      switch (i) {
        case 0: return base::json::read_required(r, user_id);
        case 1: return base::json::read_required(r, data);
        case 2: return base::json::read_into(r, p.remaining_lifetime_ms);
        case 3: return base::json::read_into(r, p.timestamp_ms);
        case 4: return base::json::read_into(r, p.session_reset);
        case 5: return base::json::read_into(r, p.wire_versions);
        case 6: return base::json::read_into(r, p.env_versions);
        case 7: return base::json::read_into(r, p.rich_versions);
        case 8: return base::json::read_into(r, p.data_versions);
        case 9: return base::json::read_into(r, p.ctrl_versions);
        case 10: return base::json::read_into(r, p.nostr_pubkey);
        // Covers index 11, the last entry of the table. A field appended to the table without its
        // own case would land here and be read as this flag.
        default: return base::json::read_into(r, p.wants_key_package);
      }
    });
    // Must come before the two dereferences below: they rely on read_record failing when a
    // required field was not read.
    if (!done) return std::unexpected(done.error());
    p.user_id = std::move(*user_id);
    p.key_package_data = std::move(*data);
    return p;
  });
}

std::uint8_t data_version_bits(const base::Bytes& versions) {
  std::uint8_t bits = 0;
  // Versions outside 1 to 7 are skipped, which also keeps the shift from going negative for 0.
  // Order and duplicates do not matter: {3, 1, 3, 9} gives 4 | 1 = 5.
  for (std::uint8_t v : versions)
    if (v >= 1 && v <= 7) bits = static_cast<std::uint8_t>(bits | (1u << (v - 1)));
  return bits;
}

}  // namespace kestrane::session
