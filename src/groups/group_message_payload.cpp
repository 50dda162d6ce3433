/*
 * Turns a group message into compact JSON and back. Reading is driven by a field table: the record
 * reader reports which row it met, and a switch on that index picks the member to fill. Writing
 * names the members by hand, so a new one has to be added in the table, the switch and the writer
 * alike.
 */
#include "groups/group_message_payload.h"

#include "base/json_record.h"
#include "groups/group_control_payloads.h"
#include "protocol_api/message/sealed_group_frames.h"

namespace kestrane::groups {
namespace json = base::json;

namespace {

// The order is tied to the switch in from_json: row 3 is reply_to and is read by case 3. Moving a
// row without its case would read a value into the wrong member.
constexpr json::Field kGroupMessageFields[] = {{"group_id"},
                                               {"ciphertext"},
                                               {"epoch"},
                                               {"reply_to", json::Presence::Optional},
                                               {"forward_info", json::Presence::Optional},
                                               {"message_id", json::Presence::Optional},
                                               {protocol::kSealedRecordMember, json::Presence::Optional}};
constexpr json::RecordLayout kGroupMessageLayout{"struct GroupMlsMessagePayload", kGroupMessageFields};

}  // namespace

std::string GroupMlsMessagePayload::serialize() const {
  std::string out;
  // Only a starting size; longer messages make the string grow.
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  json::write_member(w, "ciphertext", ciphertext);
  json::write_member(w, "epoch", epoch);
  json::write_member_if(w, "reply_to", reply_to);
  json::write_member_if(w, "forward_info", forward_info);
  json::write_member_if(w, "message_id", message_id);
  json::write_member_if(w, json::MemberName(protocol::kSealedRecordMember), sealed);
  w.end_object();
  return out;
}

json::Result<GroupMlsMessagePayload> GroupMlsMessagePayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupMlsMessagePayload> {
    // The object check runs before any field is read, and its error is returned as it is.
    if (auto o = expect_group_frame_object(r, kGroupMessageLayout.expecting); !o) return std::unexpected(o.error());
    GroupMlsMessagePayload p;
    auto done = json::read_record(r, kGroupMessageLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, p.group_id);
        case 1: return json::read_into(r, p.ciphertext);
        case 2: return json::read_into(r, p.epoch);
        case 3: return json::read_into(r, p.reply_to);
        case 4: return json::read_into(r, p.forward_info);
        case 5: return json::read_into(r, p.message_id);
        // Takes the last row, index 6. A row added after it would also land here unless it gets a
        // case of its own.
        default: return json::read_into(r, p.sealed);
      }
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

}  // namespace kestrane::groups
