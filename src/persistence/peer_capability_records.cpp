/*
 * Turns a peer's capability lists and optional key into a JSON record and back, and keeps that
 * record in the protocol-state store under the peer's name. Saving runs from to_json to the store
 * and only logs a failure. Loading reads the store, parses the text and answers with one of three
 * outcomes. The writer leaves out what is empty and the reader lets a member be missing, so the
 * two agree on what an absent member means.
 */
#include "persistence/peer_capability_records.h"

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

// An entry's position here is the index handed to the callback in read_peer_capabilities: 0 to 5
// are the lists and 6 is nostr_pubkey. Moving an entry means moving its pointer there too.
constexpr json::Field kCapabilityFields[] = {
    {"env_versions", json::Presence::Defaulted},           {"rich_versions", json::Presence::Defaulted},
    {"data_versions", json::Presence::Defaulted},          {"attested_rich_versions", json::Presence::Defaulted},
    {"attested_data_versions", json::Presence::Defaulted}, {"ctrl_versions", json::Presence::Defaulted},
    {"nostr_pubkey", json::Presence::Defaulted}};
constexpr json::RecordLayout kCapabilityLayout{"struct PeerCapabilities", kCapabilityFields};

void write_list(json::Writer& w, std::string_view name, const base::Bytes& list) {
  if (list.empty()) return;
  w.key(name);
  w.begin_array();
  for (std::uint8_t v : list) w.unsigned_int(v);
  w.end_array();
}

}  // namespace

bool PeerCapabilities::empty() const {
  return env_versions.empty() && rich_versions.empty() && data_versions.empty() && attested_rich_versions.empty() &&
         attested_data_versions.empty() && ctrl_versions.empty() && !nostr_pubkey;
}

std::string PeerCapabilities::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_list(w, "env_versions", env_versions);
  write_list(w, "rich_versions", rich_versions);
  write_list(w, "data_versions", data_versions);
  write_list(w, "attested_rich_versions", attested_rich_versions);
  write_list(w, "attested_data_versions", attested_data_versions);
  write_list(w, "ctrl_versions", ctrl_versions);
  if (nostr_pubkey) {
    w.key("nostr_pubkey");
    w.string(*nostr_pubkey);
  }
  w.end_object();
  return out;
}

json::Result<PeerCapabilities> read_peer_capabilities(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<PeerCapabilities> {
    PeerCapabilities out;
    // Same order as the first six layout entries, so index 2 fills data_versions; index 6 lies
    // past the array and goes to the key.
    base::Bytes* lists[] = {&out.env_versions,           &out.rich_versions,          &out.data_versions,
                            &out.attested_rich_versions, &out.attested_data_versions, &out.ctrl_versions};
    auto done = json::read_record(r, kCapabilityLayout, [&](std::size_t i) -> json::Result<void> {
      if (i < 6) return json::read_into(r, *lists[i]);
      return json::read_into(r, out.nostr_pubkey);
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

base::Bytes first_capability_entries(base::ByteView versions) {
  // A list of 11 entries yields its first 8, one of 3 yields all 3, and an empty one yields an
  // empty list.
  const std::size_t n = std::min(versions.size(), kPeerCapabilityListMax);
  return base::Bytes(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(n));
}

void persist_peer_capabilities(const PersistContext& ctx, std::string_view peer, const PeerCapabilities& caps) {
  if (!ctx.state_store) return;
  const std::string text = caps.to_json();
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kPeerCapabilitiesKeyType, peer, base::as_bytes(text));
  if (!stored)
    KLOG_WARN(kStorageLogTarget, "Failed to persist peer capabilities", {"peer_id", std::string(peer)},
              {"error", stored.error().display()});
}

PeerCapabilitiesLoad load_peer_capabilities(const PersistContext& ctx, std::string_view peer) {
  if (!ctx.state_store) return PeerCapabilitiesAbsent{};
  auto read = load_protocol_state_record(ctx, *ctx.state_store, kPeerCapabilitiesKeyType, peer, nullptr);
  // A failed or skipped read is kept apart from an absent record, so a caller can tell trouble
  // with the read from a peer with nothing stored.
  if (!read || std::holds_alternative<ReadSkipped>(*read)) return PeerCapabilitiesUnreadable{};
  const auto* found = std::get_if<ReadFound>(&*read);
  // Takes in the outcomes left besides a found value, a dropped record among them.
  if (!found) return PeerCapabilitiesAbsent{};
  auto caps = read_peer_capabilities(base::as_chars(found->value));
  // Text that does not parse counts as absent; the stored record is not removed here.
  if (!caps) return PeerCapabilitiesAbsent{};
  return std::move(*caps);
}

}  // namespace kestrane::persistence
