/*
 * Converts a message waiting to be decrypted to and from its JSON record, and writes that record
 * to the protocol-state store. persist_pending_decrypt_record takes the key from the message id
 * and the value from to_json; from_json reads the same members back through a callback driven by
 * their index. A store failure is logged and goes no further, so the caller gets no result either
 * way.
 */
#include "persistence/pending_decrypt_records.h"

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/queue_entry_clearing.h"
#include "persistence/record_catalogue.h"
#include "persistence/stored_record_readers.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

// The switch in from_json goes by position in this list, from 0 for version to 4 for received_via,
// so reordering here means renumbering the cases.
constexpr json::Field kPendingDecryptFields[] = {
    {"version"}, {"peer_id"}, {"message"}, {"first_received_at_ms"}, {"received_via", json::Presence::Optional}};
constexpr json::RecordLayout kPendingDecryptLayout{"struct PendingDecryptRecord", kPendingDecryptFields};

}  // namespace

std::string PendingDecryptRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
  json::write_member(w, "peer_id", peer_id);
  w.key("message");
  message.serialize(w);
  json::write_member(w, "first_received_at_ms", first_received_at_ms);
  json::write_member(w, "received_via", received_via);
  w.end_object();
  return out;
}

json::Result<PendingDecryptRecord> PendingDecryptRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<PendingDecryptRecord> {
    std::uint8_t version = 0;
    std::string peer_id;
    // Empty until case 2 has run. The dereference in the return statement rests on read_record
    // failing when this required member is missing.
    std::optional<core::Message> message;
    std::int64_t first_received_at_ms = 0;
    std::optional<core::TransportType> received_via;
    auto done = json::read_record(r, kPendingDecryptLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, version);
        case 1: return json::read_into(r, peer_id);
        case 2: {
          auto m = core::read_stored_message(r);
          if (!m) return std::unexpected(m.error());
          message.emplace(std::move(*m));
          return {};
        }
        case 3: return json::read_into(r, first_received_at_ms);
        default: {
          auto t = read_optional_transport_type(r);
          if (!t) return std::unexpected(t.error());
          received_via = *t;
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    // Follows the struct's member order, where version stands last, not the layout's, where it
    // stands first. The version is passed on unchecked.
    return PendingDecryptRecord{std::move(peer_id), std::move(*message), first_received_at_ms, received_via,
                                version};
  });
}

void persist_pending_decrypt_record(const PersistContext& ctx, const PendingDecryptRecord& record) {
  if (!ctx.state_store) return;
  // The message id is the key, so writing the same message again goes to the same record.
  const std::string id = core::display_message_id(record.message.id);
  const std::string json = record.to_json();
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kPendingDecryptKeyType, id, base::as_bytes(json));
  if (!stored)
    KLOG_WARN(kStorageLogTarget, "Failed to persist pending decryption entry", {"peer_id", record.peer_id},
              {"message_id", id}, {"error", stored.error().display()});
}

}  // namespace kestrane::persistence
