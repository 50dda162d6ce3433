// The host's group operations on the protocol handle: each takes the inner
// lock, calls the groups module the composer registered with the core's
// module context, and lowers the result. The rules all live in the module.

#include <source_location>
#include <utility>

#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "ffi/rich_options.h"
#include "groups/groups_module.h"

namespace kestrane::ffi {
namespace {

GroupDetails group_details_of(mls::MlsGroupInfo g) {
  return GroupDetails{std::move(g.group_id), std::move(g.name), std::move(g.members), g.epoch,
                      g.is_session,          g.created_at_ms,   g.last_activity_ms};
}

// Runs the call on the handle's groups module under the inner lock.
template <class T, class Call>
std::expected<T, FfiError> with_groups(Kestrane& handle, Call&& call, FfiError (*lower)(protocol::ProtocolError),
                                       std::source_location site = std::source_location::current()) {
  auto inner = handle.lock_inner(site);
  if (!inner) return std::unexpected(std::move(inner.error()));
  groups::GroupsModule* module = handle.groups_module();
  if (module == nullptr) return std::unexpected(FfiError::internal("groups are not wired into this handle"));
  auto result = call(*module);
  if (!result) return std::unexpected(lower(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace

std::expected<GroupDetails, FfiError> Kestrane::create_group(std::string name) {
  auto info = with_groups<mls::MlsGroupInfo>(
      *this, [&](groups::GroupsModule& g) { return g.create_group(name); },
      from_protocol_error);
  if (!info) return std::unexpected(std::move(info.error()));
  return group_details_of(std::move(*info));
}

std::expected<std::vector<std::string>, FfiError> Kestrane::list_groups() {
  return with_groups<std::vector<std::string>>(
      *this, [&](groups::GroupsModule& g) { return g.list_groups(); },
      from_protocol_error);
}

std::expected<std::optional<GroupDetails>, FfiError> Kestrane::get_group_info(std::string group_id) {
  auto info = with_groups<std::optional<mls::MlsGroupInfo>>(
      *this, [&](groups::GroupsModule& g) { return g.group_info(group_id); },
      from_protocol_error);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::optional<GroupDetails>{};
  return std::optional<GroupDetails>{group_details_of(std::move(**info))};
}

std::expected<std::map<std::string, std::string>, FfiError> Kestrane::get_group_roles(std::string group_id) {
  auto roles = with_groups<std::map<std::string, mls::GroupRole>>(
      *this, [&](groups::GroupsModule& g) { return g.group_roles(group_id); },
      from_protocol_error);
  if (!roles) return std::unexpected(std::move(roles.error()));
  std::map<std::string, std::string> out;
  for (const auto& [user, role] : *roles) out.emplace(user, std::string(mls::group_role_text(role)));
  return out;
}

std::expected<std::string, FfiError> Kestrane::get_member_role(std::string group_id, std::string user_id) {
  auto role = with_groups<mls::GroupRole>(
      *this,
      [&](groups::GroupsModule& g) { return g.member_role(group_id, user_id); },
      from_protocol_error);
  if (!role) return std::unexpected(std::move(role.error()));
  return std::string(mls::group_role_text(*role));
}

std::expected<void, FfiError> Kestrane::invite_to_group(std::string group_id, std::string user_id) {
  return with_groups<void>(
      *this,
      [&](groups::GroupsModule& g) { return g.invite_to_group(group_id, user_id); },
      from_protocol_error);
}

std::expected<void, FfiError> Kestrane::set_member_role(std::string group_id, std::string user_id, std::string role) {
  // Checked before the lock: a role text that names no role is the host's mistake.
  const std::optional<mls::GroupRole> parsed = mls::parse_group_role(role);
  if (!parsed) return std::unexpected(FfiError::invalid_argument("Invalid role '" + role + "', must be 'admin' or 'member'"));
  return with_groups<void>(
      *this,
      [&](groups::GroupsModule& g) {
        return g.set_member_role(group_id, user_id, *parsed);
      },
      from_protocol_error);
}

std::expected<void, FfiError> Kestrane::remove_from_group(std::string group_id, std::string user_id) {
  return with_groups<void>(
      *this,
      [&](groups::GroupsModule& g) { return g.remove_from_group(group_id, user_id); },
      from_protocol_error);
}

std::expected<void, FfiError> Kestrane::rename_group(std::string group_id, std::string new_name) {
  return with_groups<void>(
      *this,
      [&](groups::GroupsModule& g) {
        return g.rename_group(group_id, std::move(new_name));
      },
      from_protocol_error);
}

std::expected<void, FfiError> Kestrane::leave_group(std::string group_id) {
  return with_groups<void>(
      *this, [&](groups::GroupsModule& g) { return g.leave_group(group_id); },
      lower_send_error);
}

std::expected<std::vector<std::string>, FfiError> Kestrane::send_group_message(std::string group_id, std::string content,
                                                                              std::optional<MessagePriority> priority,
                                                                              std::optional<std::string> reply_to_msg) {
  std::optional<core::MessagePriority> p;
  if (priority) p = core_priority(*priority);
  return with_groups<std::vector<std::string>>(
      *this,
      [&](groups::GroupsModule& g) {
        return g.send_group_message(group_id, content, p, reply_to_msg);
      },
      lower_send_error);
}

std::expected<std::vector<std::string>, FfiError> Kestrane::forward_message_to_group(
    std::string original_message_json, std::string group_id, std::optional<MessagePriority> priority) {
  // Read before the inner lock: a malformed text never waits for it.
  auto source = core::Message::from_json(original_message_json);
  if (!source)
    return std::unexpected(
        FfiError::invalid_configuration("Failed to parse original message JSON: " + source.error().display()));
  std::optional<core::MessagePriority> p;
  if (priority) p = core_priority(*priority);
  return with_groups<std::vector<std::string>>(
      *this,
      [&](groups::GroupsModule& g) {
        return g.forward_message_to_group(*source, group_id, p);
      },
      lower_send_error);
}

std::expected<GroupRichReadiness, FfiError> Kestrane::group_rich_readiness(std::string group_id) {
  auto readiness = with_groups<groups::GroupsModule::RichReadiness>(
      *this, [&](groups::GroupsModule& g) { return g.group_rich_readiness(group_id); },
      from_protocol_error);
  if (!readiness) return std::unexpected(std::move(readiness.error()));
  return GroupRichReadiness{readiness->ready, std::move(readiness->not_ready_members)};
}

}  // namespace kestrane::ffi
