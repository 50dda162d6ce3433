/*
 * Stores a queued message as a JSON object and reads it back. Writing puts the members down in the
 * order of the field table; reading hands each field's table index to a switch that fills the
 * matching member. The id and the queue time go through local optionals and are copied in only
 * once the whole record has been read, so a failure returns the error and no partial message.
 */
#include "core/pending_message.h"

#include "base/json_types.h"

namespace kestrane::core {
namespace {

using base::json::Presence;

// The position in this table is the index that the switch in deserialize receives, so a field
// added or moved here needs its case changed too.
constexpr base::json::Field kPendingMessageFields[] = {
    {"content"},
    {"priority"},
    {"message_id"},
    {"reply_to_msg", Presence::Optional},
    {"forwarded_from", Presence::Defaulted},
    {"content_type", Presence::Defaulted},
    {"media_metadata", Presence::Defaulted},
    {"rich", Presence::Defaulted},
    {"app_id", Presence::Defaulted},
    {"queued_at"},
};
constexpr base::json::RecordLayout kPendingMessageLayout{"struct PendingMessage", kPendingMessageFields};

}  // namespace

void PendingMessage::serialize(base::json::Writer& w) const {
  using base::json::write_member;
  using base::json::write_member_if;
  w.begin_object();
  write_member(w, "content", content);
  write_member(w, "priority", priority);
  write_member(w, "message_id", message_id);
  // Written without a condition, unlike the members below that are left out when absent.
  write_member(w, "reply_to_msg", reply_to_msg);
  write_member_if(w, "forwarded_from", forwarded_from);
  write_member(w, "content_type", content_type);
  write_member_if(w, "media_metadata", media_metadata);
  write_member_if(w, "rich", rich);
  write_member_if(w, "app_id", app_id);
  write_member(w, "queued_at", queued_at);
  w.end_object();
}

base::json::Result<PendingMessage> PendingMessage::deserialize(base::json::Reader& r) {
  using base::json::read_into;
  using base::json::read_required;
  PendingMessage p;
  std::optional<MessageId> id;
  std::optional<base::UtcDateTime> queued_at;
  auto done = base::json::read_record(r, kPendingMessageLayout, [&](std::size_t i) -> base::json::Result<void> {
    switch (i) {
      case 0: return read_into(r, p.content);
      case 1: return read_into(r, p.priority);
      case 2: return read_required(r, id);
      case 3: return read_into(r, p.reply_to_msg);
      case 4: return read_into(r, p.forwarded_from);
      case 5: return read_into(r, p.content_type);
      case 6: return read_into(r, p.media_metadata);
      case 7: return read_into(r, p.rich);
      case 8: return read_into(r, p.app_id);
      // Index 9, the queue time; a field added after it would land here unless it gets its own
      // case.
      default: return read_required(r, queued_at);
    }
  });
  if (!done) return std::unexpected(done.error());
  // Both optionals are read as required fields, so a successful record is what makes these
  // dereferences valid.
  p.message_id = *id;
  p.queued_at = *queued_at;
  return p;
}

base::json::Result<PendingMessage> PendingMessage::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) { return deserialize(r); });
}

}  // namespace kestrane::core
