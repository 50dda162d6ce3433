/*
 * Turns relay JSON into typed group records and drops ids from roster lists. Both array readers go
 * through the read_entries template, handing it a layout and a callback that stores the field with
 * a given index, while the two from_json functions read one record that has to make up the whole
 * text. The first error ends a read and is returned in place of a value, so a caller gets no
 * partly filled list or record.
 */
#include "groups/relay_group_records.h"

#include <algorithm>

#include "base/function_ref.h"
#include "base/json_record.h"
#include "groups/group_control_payloads.h"

namespace kestrane::groups {
namespace json = base::json;

namespace {

// The position of a name is the index that the callback in read_user_group_summaries switches on,
// so reordering this list without its cases would put values into the wrong members. The member
// and error layouts below are tied to their callbacks in the same way.
constexpr json::Field kSummaryFields[] = {{"group_id"}, {"name"}, {"created_at"}};
constexpr json::RecordLayout kSummaryLayout{"struct UserGroupSummaryPayload", kSummaryFields};
constexpr json::Field kUserGroupsFields[] = {{"groups"}};
constexpr json::RecordLayout kUserGroupsLayout{"struct UserGroupsPayload", kUserGroupsFields};
constexpr json::Field kInfoMemberFields[] = {{"user_id"}, {"role"}, {"joined_at"}};
constexpr json::RecordLayout kInfoMemberLayout{"struct GroupInfoMemberPayload", kInfoMemberFields};
constexpr json::Field kGroupErrorFields[] = {{"reason"}, {"group_id", json::Presence::Optional}};
constexpr json::RecordLayout kGroupErrorLayout{"struct GroupErrorPayload", kGroupErrorFields};

// An array of object records, each read by `entry`.
template <class T>
json::Result<std::vector<T>> read_entries(json::Reader& r, const json::RecordLayout& layout,
                                          base::FunctionRef<json::Result<void>(T&, std::size_t)> field) {
  if (auto b = r.begin_array("a sequence"); !b) return std::unexpected(b.error());
  std::vector<T> out;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // A false value means the array has ended, so an empty array gives an empty vector and not an
    // error.
    if (!*more) return out;
    if (auto o = expect_group_frame_object(r, layout.expecting); !o) return std::unexpected(o.error());
    // Each element starts from a fresh entry, so no value carries over from the element before it.
    T entry;
    auto done = json::read_record(r, layout, [&](std::size_t i) { return field(entry, i); });
    if (!done) return std::unexpected(done.error());
    out.push_back(std::move(entry));
  }
}

}  // namespace

json::Result<std::vector<protocol::UserGroupSummaryPayload>> read_user_group_summaries(json::Reader& r) {
  return read_entries<protocol::UserGroupSummaryPayload>(
      r, kSummaryLayout, [&](protocol::UserGroupSummaryPayload& e, std::size_t i) -> json::Result<void> {
        switch (i) {
          case 0: return json::read_into(r, e.group_id);
          case 1: return json::read_into(r, e.name);
          default: return json::read_into(r, e.created_at);
        }
      });
}

json::Result<UserGroupsPayload> UserGroupsPayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<UserGroupsPayload> {
    if (auto o = expect_group_frame_object(r, kUserGroupsLayout.expecting); !o) return std::unexpected(o.error());
    UserGroupsPayload p;
    // The layout has a single field, so the index is ignored; the nested list is read through the
    // same reader, which stands at the value of "groups".
    auto done = json::read_record(r, kUserGroupsLayout, [&](std::size_t) -> json::Result<void> {
      auto list = read_user_group_summaries(r);
      if (!list) return std::unexpected(list.error());
      p.groups = std::move(*list);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

json::Result<std::vector<protocol::GroupInfoMemberPayload>> read_group_info_members(json::Reader& r) {
  return read_entries<protocol::GroupInfoMemberPayload>(
      r, kInfoMemberLayout, [&](protocol::GroupInfoMemberPayload& e, std::size_t i) -> json::Result<void> {
        switch (i) {
          case 0: return json::read_into(r, e.user_id);
          case 1: return json::read_into(r, e.role);
          default: return json::read_into(r, e.joined_at);
        }
      });
}

json::Result<GroupErrorPayload> GroupErrorPayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupErrorPayload> {
    if (auto o = expect_group_frame_object(r, kGroupErrorLayout.expecting); !o) return std::unexpected(o.error());
    GroupErrorPayload p;
    auto done = json::read_record(r, kGroupErrorLayout, [&](std::size_t i) -> json::Result<void> {
      // Index 0 is reason and the only other index is group_id, which the layout marks optional,
      // so it stays empty when the relay leaves it out.
      return i == 0 ? json::read_into(r, p.reason) : json::read_into(r, p.group_id);
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

void remove_member_from_roster(std::vector<std::string>& roster, std::string_view user_id) {
  // An id that is not in the roster leaves it unchanged, which is not reported to the caller.
  std::erase_if(roster, [&](const std::string& entry) { return entry == user_id; });
}

}  // namespace kestrane::groups
