/*
 * Turns the group control records into JSON and back. Each payload has a `serialize` that writes
 * its keys by hand and a `from_json` driven by a field table, where a field's position in the
 * table is the index its switch receives. Reading stops at the first error and returns it, so a
 * caller gets a whole payload or none. Roles and version lists go through shared helpers, which
 * keeps their wire form the same in each record. The functions hold no state between calls.
 */
#include "groups/group_control_payloads.h"

#include <array>

#include "base/json_record.h"

namespace kestrane::groups {
namespace json = base::json;

namespace {

// The order must match the values of `GroupCommitType`, because the code casts between index and
// enum in both directions. Reordering one side alone would swap the meaning of commits on the
// wire.
constexpr std::array<std::string_view, 3> kCommitTypeNames = {"add", "remove", "keyupdate"};
constexpr std::string_view kAdminRoleText = "admin";

// The match is exact and falls back to the lesser role: "admin" gives Admin, while "Admin",
// "owner" or an empty text gives Member. An unknown role is therefore not an error and never
// grants admin rights.
GroupRole wire_role_from_text(std::string_view text) {
  return text == kAdminRoleText ? GroupRole::Admin : GroupRole::Member;
}

void write_wire_role(json::Writer& w, GroupRole role) { w.string(mls::group_role_text(role)); }

// Written by hand as an array of numbers, so versions 2 and 6 come out as [2,6].
void write_versions(json::Writer& w, const VersionList& v) {
  w.begin_array();
  for (auto b : v) w.unsigned_int(b);
  w.end_array();
}

// Tells three outcomes apart: a null gives an empty optional, a role gives its value, and
// malformed input gives an error. The null has to be tried first, since `deserialize_wire_role`
// accepts only a string or an object.
json::Result<std::optional<GroupRole>> read_optional_wire_role(json::Reader& r) {
  auto null = r.consume_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<GroupRole>();
  auto role = deserialize_wire_role(r);
  if (!role) return std::unexpected(role.error());
  return std::optional<GroupRole>(*role);
}

// The shared way into each record: it insists on an object before `read_record` runs, and `field`
// is then called with the index of a field in the layout's table.
template <class F>
json::Result<void> read_frame(json::Reader& r, const json::RecordLayout& layout, F&& field) {
  if (auto o = expect_group_frame_object(r, layout.expecting); !o) return o;
  return json::read_record(r, layout, field);
}

// Positions here are the case numbers in `from_json`: `group_id` is 0, `new_name` 1 and
// `renamed_by` 2. Inserting or moving an entry means renumbering that switch, or values land in
// the wrong members. The same holds for each table below.
constexpr json::Field kRenameFields[] = {{"group_id"}, {"new_name"}, {"renamed_by"}};
constexpr json::RecordLayout kRenameLayout{"struct GroupRenamePayload", kRenameFields};

// The first four fields are required. The other four may be missing, so a commit without them
// still reads and leaves those members unset.
constexpr json::Field kCommitFields[] = {{"group_id"},
                                         {"commit_type"},
                                         {"ciphertext"},
                                         {"epoch"},
                                         {"affected_member", json::Presence::Optional},
                                         {"role", json::Presence::Optional},
                                         {"affected_member_rich", json::Presence::Optional},
                                         {"affected_member_data", json::Presence::Optional}};
constexpr json::RecordLayout kCommitLayout{"struct GroupMlsCommitPayload", kCommitFields};

// Defaulted marks the three maps, which `serialize` leaves out when empty; a missing one leaves
// the payload's map as it was constructed. Optional marks the two single values that may be
// absent.
constexpr json::Field kWelcomeFields[] = {{"group_id"},
                                          {"group_name", json::Presence::Optional},
                                          {"welcome_data"},
                                          {"member_list"},
                                          {"member_roles", json::Presence::Defaulted},
                                          {"member_rich", json::Presence::Defaulted},
                                          {"member_data", json::Presence::Defaulted},
                                          {"created_by", json::Presence::Optional}};
constexpr json::RecordLayout kWelcomeLayout{"struct GroupMlsWelcomePayload", kWelcomeFields};

constexpr json::Field kLeaveFields[] = {{"group_id"}, {"leaving_member"}};
constexpr json::RecordLayout kLeaveLayout{"struct GroupMlsLeavePayload", kLeaveFields};

constexpr json::Field kRoleChangeFields[] = {{"group_id"}, {"target_user_id"}, {"new_role"}, {"changed_by"}};
constexpr json::RecordLayout kRoleChangeLayout{"struct GroupRoleChangePayload", kRoleChangeFields};

constexpr json::Field kMemberRemovedFields[] = {{"group_id"}, {"user_id"}, {"removed_by"}};
constexpr json::RecordLayout kMemberRemovedLayout{"struct GroupMemberRemovedPayload", kMemberRemovedFields};

// Reserves room up front so that a short record is built without repeated reallocation. Longer
// ones, such as those carrying a ciphertext, still grow as needed.
std::string start_frame() {
  std::string out;
  out.reserve(128);
  return out;
}

}  // namespace

// The inverse of `group_commit_type_name`. The match is exact, and an unknown name gives nullopt
// rather than a default type: "remove" is found at index 1, "Remove" is not found.
std::optional<GroupCommitType> group_commit_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCommitTypeNames.size(); ++i)
    if (kCommitTypeNames[i] == name) return static_cast<GroupCommitType>(i);
  return std::nullopt;
}

// The value is used directly as an array index with no range check, so `type` must be one of the
// three named values.
std::string_view group_commit_type_name(GroupCommitType type) {
  return kCommitTypeNames[static_cast<std::size_t>(type)];
}

// Unlike a role, an unknown commit type is an error here and fails the whole payload.
json::Result<GroupCommitType> deserialize_group_commit_type(json::Reader& r) {
  auto i = r.read_unit_variant(kCommitTypeNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<GroupCommitType>(*i);
}

// Accepts a role in two forms: a plain string such as "admin", or an object with a single key and
// a null value such as {"admin":null}. Both go through `wire_role_from_text`, so they give the
// same role. Any other kind of value is an error.
json::Result<GroupRole> deserialize_wire_role(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::String) {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    return wire_role_from_text(*text);
  }
  if (*kind != json::ValueKind::Object) return std::unexpected(r.invalid_type("enum GroupRole"));
  if (auto b = r.begin_object("enum GroupRole"); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object names no role, so it is refused rather than read as Member.
  if (!*key) return std::unexpected(json::Error::invalid_value("empty map", "enum GroupRole"));
  // The role is taken from the key before the reader moves on to the value, so nothing needs the
  // key's text afterwards.
  GroupRole role = wire_role_from_text(**key);
  if (auto n = r.read_null(); !n) return std::unexpected(n.error());
  // This second call has to find the end of the object. It both consumes the closing brace,
  // leaving the reader ready for what follows, and refuses a second key, so
  // {"admin":null,"member":null} is an error.
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(json::Error::invalid_value("map with more than one member", "enum GroupRole"));
  return role;
}

// Reads an object of user ids to roles. One malformed role fails the whole map, but an unknown
// role text does not: that user is entered as Member.
json::Result<std::map<std::string, GroupRole>> read_member_role_map(json::Reader& r) {
  if (auto b = r.begin_object("a map"); !b) return std::unexpected(b.error());
  std::map<std::string, GroupRole> out;
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) return out;
    // Copied into a string of its own before the role is read, because reading on moves the reader
    // past the key.
    std::string key(**k);
    auto role = deserialize_wire_role(r);
    if (!role) return std::unexpected(role.error());
    // A repeated user id replaces the earlier entry, so the last role in the text wins: "admin"
    // then "member" for the same user leaves Member.
    out.insert_or_assign(std::move(key), *role);
  }
}

json::Result<std::map<std::string, VersionList>> read_member_version_map(json::Reader& r) {
  return json::read<std::map<std::string, VersionList>>(r);
}

// Peeks without consuming, so the same value is still there for `read_record`. `expecting` is the
// text the error names as the wanted type.
json::Result<void> expect_group_frame_object(json::Reader& r, std::string_view expecting) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::ValueKind::Object) return std::unexpected(r.invalid_type(expecting));
  return {};
}

// ---- GroupRenamePayload ------------------------------------------------------

std::string GroupRenamePayload::serialize() const {
  std::string out = start_frame();
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  json::write_member(w, "new_name", new_name);
  json::write_member(w, "renamed_by", renamed_by);
  w.end_object();
  return out;
}

json::Result<GroupRenamePayload> GroupRenamePayload::from_json(std::string_view text) {
  // The payload is filled in place through the reference capture and returned after `read_frame`
  // succeeds. On failure the half-filled one is discarded with the lambda.
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupRenamePayload> {
    GroupRenamePayload p;
    auto done = read_frame(r, kRenameLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, p.group_id);
        case 1: return json::read_into(r, p.new_name);
        // The default case stands for the last field, index 2. A field added to the table without
        // a case of its own would be read into this member too.
        default: return json::read_into(r, p.renamed_by);
      }
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

// ---- GroupMlsCommitPayload ---------------------------------------------------

std::string GroupMlsCommitPayload::serialize() const {
  std::string out = start_frame();
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  w.key("commit_type");
  w.string(group_commit_type_name(commit_type));
  json::write_member(w, "ciphertext", ciphertext);
  json::write_member(w, "epoch", epoch);
  // Absent optional values are left out along with their keys, which is why the layout marks them
  // Optional. `role` and the two version lists follow the same rule by hand because their values
  // need their own writers.
  json::write_member_if(w, "affected_member", affected_member);
  if (role) {
    w.key("role");
    write_wire_role(w, *role);
  }
  // Tests whether a list is present, not whether it has entries: an empty list is still written,
  // as [], and so stays distinct from an unset one.
  if (affected_member_rich) {
    w.key("affected_member_rich");
    write_versions(w, *affected_member_rich);
  }
  if (affected_member_data) {
    w.key("affected_member_data");
    write_versions(w, *affected_member_data);
  }
  w.end_object();
  return out;
}

json::Result<GroupMlsCommitPayload> GroupMlsCommitPayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupMlsCommitPayload> {
    GroupMlsCommitPayload p;
    auto done = read_frame(r, kCommitLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, p.group_id);
        // Read through its own function because the wire holds a name, not a number. The result
        // must be unwrapped before it is assigned, so a bad name leaves through the error path.
        case 1: {
          auto t = deserialize_group_commit_type(r);
          if (!t) return std::unexpected(t.error());
          p.commit_type = *t;
          return {};
        }
        case 2: return json::read_into(r, p.ciphertext);
        case 3: return json::read_into(r, p.epoch);
        case 4: return json::read_into(r, p.affected_member);
        // An explicit null reads the same as a missing role: `p.role` stays empty. An unknown text
        // still sets it, to Member.
        case 5: {
          auto role = read_optional_wire_role(r);
          if (!role) return std::unexpected(role.error());
          p.role = *role;
          return {};
        }
        case 6: return json::read_into(r, p.affected_member_rich);
        default: return json::read_into(r, p.affected_member_data);
      }
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

// ---- GroupMlsWelcomePayload --------------------------------------------------

std::string GroupMlsWelcomePayload::serialize() const {
  std::string out = start_frame();
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  // Uses `write_member`, while `created_by` at the end uses `write_member_if`; the layout marks
  // both Optional for reading.
  json::write_member(w, "group_name", group_name);
  json::write_member(w, "welcome_data", welcome_data);
  json::write_member(w, "member_list", member_list);
  // An empty map is left out instead of being written as {}, and reading the record back gives an
  // empty map again. The roles need a loop of their own because each value goes through
  // `write_wire_role`.
  if (!member_roles.empty()) {
    w.key("member_roles");
    w.begin_object();
    for (const auto& [user, role] : member_roles) {
      w.key(user);
      write_wire_role(w, role);
    }
    w.end_object();
  }
  if (!member_rich.empty()) json::write_member(w, "member_rich", member_rich);
  if (!member_data.empty()) json::write_member(w, "member_data", member_data);
  json::write_member_if(w, "created_by", created_by);
  w.end_object();
  return out;
}

json::Result<GroupMlsWelcomePayload> GroupMlsWelcomePayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupMlsWelcomePayload> {
    GroupMlsWelcomePayload p;
    auto done = read_frame(r, kWelcomeLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, p.group_id);
        case 1: return json::read_into(r, p.group_name);
        case 2: return json::read_into(r, p.welcome_data);
        case 3: return json::read_into(r, p.member_list);
        case 4: {
          auto roles = read_member_role_map(r);
          if (!roles) return std::unexpected(roles.error());
          p.member_roles = std::move(*roles);
          return {};
        }
        // Both version maps have the same shape, so one read serves them and the index picks the
        // destination. For index 5 the result goes to `member_rich`, for 6 to `member_data`.
        case 5:
        case 6: {
          auto versions = read_member_version_map(r);
          if (!versions) return std::unexpected(versions.error());
          (i == 5 ? p.member_rich : p.member_data) = std::move(*versions);
          return {};
        }
        default: return json::read_into(r, p.created_by);
      }
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

// ---- GroupMlsLeavePayload ----------------------------------------------------

std::string GroupMlsLeavePayload::serialize() const {
  std::string out = start_frame();
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  json::write_member(w, "leaving_member", leaving_member);
  w.end_object();
  return out;
}

json::Result<GroupMlsLeavePayload> GroupMlsLeavePayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupMlsLeavePayload> {
    GroupMlsLeavePayload p;
    auto done = read_frame(r, kLeaveLayout, [&](std::size_t i) -> json::Result<void> {
      // The layout has two fields, so index 0 is the group and the only other index, 1, is the
      // leaving member.
      return i == 0 ? json::read_into(r, p.group_id) : json::read_into(r, p.leaving_member);
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

// ---- GroupRoleChangePayload --------------------------------------------------

std::string GroupRoleChangePayload::serialize() const {
  std::string out = start_frame();
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  json::write_member(w, "target_user_id", target_user_id);
  w.key("new_role");
  // The role is required here, unlike in a commit, so it is written without a test.
  write_wire_role(w, new_role);
  json::write_member(w, "changed_by", changed_by);
  w.end_object();
  return out;
}

json::Result<GroupRoleChangePayload> GroupRoleChangePayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupRoleChangePayload> {
    GroupRoleChangePayload p;
    auto done = read_frame(r, kRoleChangeLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, p.group_id);
        case 1: return json::read_into(r, p.target_user_id);
        // Goes straight to `deserialize_wire_role`, so a null is an error here, whereas a commit's
        // role may be null.
        case 2: {
          auto role = deserialize_wire_role(r);
          if (!role) return std::unexpected(role.error());
          p.new_role = *role;
          return {};
        }
        default: return json::read_into(r, p.changed_by);
      }
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

// ---- GroupMemberRemovedPayload -----------------------------------------------

std::string GroupMemberRemovedPayload::serialize() const {
  std::string out = start_frame();
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  json::write_member(w, "user_id", user_id);
  json::write_member(w, "removed_by", removed_by);
  w.end_object();
  return out;
}

// All three fields are required strings in the layout, so a record without `removed_by` is
// refused.
json::Result<GroupMemberRemovedPayload> GroupMemberRemovedPayload::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupMemberRemovedPayload> {
    GroupMemberRemovedPayload p;
    auto done = read_frame(r, kMemberRemovedLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, p.group_id);
        case 1: return json::read_into(r, p.user_id);
        default: return json::read_into(r, p.removed_by);
      }
    });
    if (!done) return std::unexpected(done.error());
    return p;
  });
}

// Finds the group a control concerns by parsing its whole record, so a record with a valid
// `group_id` but a missing required field gives nullopt. So does a marker other than the three
// tested here, which means a caller cannot tell a malformed record from an unhandled kind.
// `record` is the text without its marker.
std::optional<std::string> control_record_group(std::string_view marker, std::string_view record) {
  if (marker == kGroupRenameMarker) {
    if (auto r = GroupRenamePayload::from_json(record)) return r->group_id;
  } else if (marker == kGroupRoleChangeMarker) {
    if (auto r = GroupRoleChangePayload::from_json(record)) return r->group_id;
  } else if (marker == kGroupLeaveMarker) {
    if (auto r = GroupMlsLeavePayload::from_json(record)) return r->group_id;
  }
  return std::nullopt;
}

}  // namespace kestrane::groups
