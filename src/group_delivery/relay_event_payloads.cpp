/*
 * Turns the JSON text of the relay's group notices into typed records. Each from_json passes its
 * field table and a small callback to read_relay_notice, which checks for an object and calls the
 * callback once per known member with that member's index. Table and callback are tied by that
 * index alone, so the order of a table and the cases of its callback must change together.
 */
#include "group_delivery/relay_event_payloads.h"

#include "base/json_record.h"
#include "groups/group_control_payloads.h"

namespace kestrane::group_delivery {
namespace json = base::json;

namespace {

// The positions count: index 0 is group_id and index 1 is name in the callback of
// GroupCreatedPayload.
constexpr json::Field kCreatedFields[] = {{"group_id"}, {"name"}};
constexpr json::RecordLayout kCreatedLayout{"struct GroupCreatedPayload", kCreatedFields};
// Only group_name is marked Optional here, matching the one std::optional member of the record.
constexpr json::Field kAddedFields[] = {
    {"group_id"}, {"group_name", json::Presence::Optional}, {"user_id"}, {"added_by"}};
constexpr json::RecordLayout kAddedLayout{"struct GroupMemberAddedPayload", kAddedFields};
constexpr json::Field kInfoFields[] = {{"group_id"}, {"name"}, {"created_by"}, {"created_at"}, {"members"}};
constexpr json::RecordLayout kInfoLayout{"struct GroupInfoPayload", kInfoFields};
constexpr json::Field kRelayMessageFields[] = {{"group_id"},
                                               {"sender"},
                                               {"content"},
                                               {"timestamp"},
                                               {"message_id"},
                                               {"reply_to_msg", json::Presence::Optional},
                                               {"forward_info", json::Presence::Optional}};
constexpr json::RecordLayout kRelayMessageLayout{"struct GroupMessageReceivedPayload", kRelayMessageFields};

// One object record read by `field`, the whole text and nothing after it.
template <class T, class F>
json::Result<T> read_relay_notice(std::string_view text, const json::RecordLayout& layout, F&& field) {
  return json::read_whole(text, [&](json::Reader& r) -> json::Result<T> {
    // A value that is not an object ends the read here, before any member is looked at.
    if (auto o = groups::expect_group_frame_object(r, layout.expecting); !o) return std::unexpected(o.error());
    // Filled member by member and returned only when the whole record was read, so a caller gets a
    // complete record or an error.
    T out;
    auto done = json::read_record(r, layout, [&](std::size_t i) { return field(r, out, i); });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

}  // namespace

json::Result<GroupCreatedPayload> GroupCreatedPayload::from_json(std::string_view text) {
  return read_relay_notice<GroupCreatedPayload>(
      text, kCreatedLayout, [](json::Reader& r, GroupCreatedPayload& p, std::size_t i) -> json::Result<void> {
        // The table has two entries, so any index other than 0 is the name.
        return i == 0 ? json::read_into(r, p.group_id) : json::read_into(r, p.name);
      });
}

json::Result<GroupMemberAddedPayload> GroupMemberAddedPayload::from_json(std::string_view text) {
  return read_relay_notice<GroupMemberAddedPayload>(
      text, kAddedLayout, [](json::Reader& r, GroupMemberAddedPayload& p, std::size_t i) -> json::Result<void> {
        // default stands for index 3. A field added to the table without its own case would end up
        // in added_by.
        switch (i) {
          case 0: return json::read_into(r, p.group_id);
          case 1: return json::read_into(r, p.group_name);
          case 2: return json::read_into(r, p.user_id);
          default: return json::read_into(r, p.added_by);
        }
      });
}

json::Result<GroupInfoPayload> GroupInfoPayload::from_json(std::string_view text) {
  return read_relay_notice<GroupInfoPayload>(
      text, kInfoLayout, [](json::Reader& r, GroupInfoPayload& p, std::size_t i) -> json::Result<void> {
        switch (i) {
          case 0: return json::read_into(r, p.group_id);
          case 1: return json::read_into(r, p.name);
          case 2: return json::read_into(r, p.created_by);
          case 3: return json::read_into(r, p.created_at);
          default: {
            // The member list has a reader of its own in groups; its result is moved in only after
            // it succeeded.
            auto members = groups::read_group_info_members(r);
            if (!members) return std::unexpected(members.error());
            p.members = std::move(*members);
            return {};
          }
        }
      });
}

json::Result<GroupMessageReceivedPayload> GroupMessageReceivedPayload::from_json(std::string_view text) {
  return read_relay_notice<GroupMessageReceivedPayload>(
      text, kRelayMessageLayout,
      [](json::Reader& r, GroupMessageReceivedPayload& p, std::size_t i) -> json::Result<void> {
        // The values are stored as read: content is not decoded and sender is not checked here.
        // default stands for index 6, forward_info.
        switch (i) {
          case 0: return json::read_into(r, p.group_id);
          case 1: return json::read_into(r, p.sender);
          case 2: return json::read_into(r, p.content);
          case 3: return json::read_into(r, p.timestamp);
          case 4: return json::read_into(r, p.message_id);
          case 5: return json::read_into(r, p.reply_to_msg);
          default: return json::read_into(r, p.forward_info);
        }
      });
}

}  // namespace kestrane::group_delivery
