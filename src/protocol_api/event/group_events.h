/*
 * Carries group and username results as value structs, each tagged with an EventKind. Generic code
 * reads kKind and calls fields, which passes v one key and one member reference at a time, in
 * declaration order. Lists go to v whole, so the visitor itself has to walk a vector and know the
 * record types from event_records.h. Text and lists are held by value, so they don't depend on the
 * buffers they were filled from.
 */
#pragma once

// Protocol events: groups and usernames.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "protocol_api/event/event_kind.h"
#include "protocol_api/event/event_records.h"

namespace kestrane::protocol::event {

struct GroupCreated {
  static constexpr EventKind kKind = EventKind::GroupCreated;
  std::string group_id;
  std::string name;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("name", s.name);
  }
};

struct GroupMessageReceived {
  static constexpr EventKind kKind = EventKind::GroupMessageReceived;
  std::string group_id;
  std::string sender;
  std::string content;
  // Text here, while MessageReceived in message_events.h has a signed 64-bit integer under the
  // same key, so code that handles both kinds can't assume one type for it.
  std::string timestamp;
  std::string message_id;
  std::optional<std::string> reply_to_msg;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<core::MediaMetadata> media_metadata;
  // Optional here but plain text in MessageReceived, so in this struct a missing type and an empty
  // one are different states.
  std::optional<std::string> content_type;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("sender", s.sender);
    v("content", s.content);
    v("timestamp", s.timestamp);
    v("message_id", s.message_id);
    v("reply_to_msg", s.reply_to_msg);
    v("forward_info", s.forward_info);
    v("media_metadata", s.media_metadata);
    v("content_type", s.content_type);
  }
};

struct GroupMemberAdded {
  static constexpr EventKind kKind = EventKind::GroupMemberAdded;
  std::string group_id;
  std::string user_id;
  std::string added_by;
  std::optional<std::string> group_name;
  // Has three states: true, false and not stated. Testing the optional itself asks only whether a
  // value is present, so one that holds false still passes `if (authorized)`; read the contained
  // value after that check.
  std::optional<bool> authorized;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("user_id", s.user_id);
    v("added_by", s.added_by);
    v("group_name", s.group_name);
    v("authorized", s.authorized);
  }
};

struct GroupMemberRemoved {
  static constexpr EventKind kKind = EventKind::GroupMemberRemoved;
  std::string group_id;
  std::string user_id;
  std::string removed_by;
  std::optional<bool> authorized;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("user_id", s.user_id);
    v("removed_by", s.removed_by);
    v("authorized", s.authorized);
  }
};

struct GroupInfo {
  static constexpr EventKind kKind = EventKind::GroupInfo;
  std::string group_id;
  std::string name;
  std::string created_by;
  std::string created_at;
  // The record type has no fields function of its own, so v needs its own handling for user_id,
  // role and joined_at. An empty vector is still passed.
  std::vector<GroupInfoMemberPayload> members;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("name", s.name);
    v("created_by", s.created_by);
    v("created_at", s.created_at);
    v("members", s.members);
  }
};

struct UserGroups {
  static constexpr EventKind kKind = EventKind::UserGroups;
  std::vector<UserGroupSummaryPayload> groups;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("groups", s.groups);
  }
};

struct GroupError {
  static constexpr EventKind kKind = EventKind::GroupError;
  std::string reason;
  // An error can be reported without naming a group. An empty string would count as a present
  // value, so leave the optional unset in that case.
  std::optional<std::string> group_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("reason", s.reason);
    v("group_id", s.group_id);
  }
};

struct GroupRelaySyncChanged {
  static constexpr EventKind kKind = EventKind::GroupRelaySyncChanged;
  std::string group_id;
  // Starts false, so an event whose producer leaves it unset reads as not synced.
  bool synced = false;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("synced", s.synced);
    v("reason", s.reason);
  }
};

struct UsernameResolved {
  static constexpr EventKind kKind = EventKind::UsernameResolved;
  std::string username;
  // One username can come back with several claims or with none, and the struct doesn't choose
  // between them.
  std::vector<UsernameClaim> claims;
  // Both counts are separate from claims.size(): an event can hold 2 claims with rejected at 1 and
  // truncated at 3.
  std::uint32_t rejected = 0;
  std::uint32_t truncated = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("username", s.username);
    v("claims", s.claims);
    v("rejected", s.rejected);
    v("truncated", s.truncated);
  }
};

struct GroupMessageSent {
  static constexpr EventKind kKind = EventKind::GroupMessageSent;
  std::string group_id;
  // The struct doesn't tie the length of this list to member_count, so neither should be derived
  // from the other.
  std::vector<std::string> message_ids;
  std::uint32_t member_count = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("message_ids", s.message_ids);
    v("member_count", s.member_count);
  }
};

struct GroupMessagePartialFailure {
  static constexpr EventKind kKind = EventKind::GroupMessagePartialFailure;
  std::string group_id;
  // The two lists are filled independently; the struct doesn't stop a member from appearing in
  // both or in neither.
  std::vector<std::string> failed_members;
  std::vector<std::string> succeeded_members;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("failed_members", s.failed_members);
    v("succeeded_members", s.succeeded_members);
  }
};

// Each list is visited under its own key even when empty. With 2 names in delivered, 1 in pushed
// and none in missed_reissued, v still gets five calls, the last with an empty vector.
struct GroupMessageDeliveryReport {
  static constexpr EventKind kKind = EventKind::GroupMessageDeliveryReport;
  std::string group_id;
  std::string message_id;
  std::vector<std::string> delivered;
  std::vector<std::string> pushed;
  std::vector<std::string> missed_reissued;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("message_id", s.message_id);
    v("delivered", s.delivered);
    v("pushed", s.pushed);
    v("missed_reissued", s.missed_reissued);
  }
};

struct GroupRichExtrasDropped {
  static constexpr EventKind kKind = EventKind::GroupRichExtrasDropped;
  std::string group_id;
  std::vector<std::string> unknown_members;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("unknown_members", s.unknown_members);
  }
};

struct GroupUnauthorizedMembershipChange {
  static constexpr EventKind kKind = EventKind::GroupUnauthorizedMembershipChange;
  std::string group_id;
  std::string committer;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::string reason;
  // The producer has to set this to report enforcement; the struct only carries the flag and acts
  // on nothing.
  bool enforced = false;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("committer", s.committer);
    v("added", s.added);
    v("removed", s.removed);
    v("reason", s.reason);
    v("enforced", s.enforced);
  }
};

struct GroupEpochForkDetected {
  static constexpr EventKind kKind = EventKind::GroupEpochForkDetected;
  std::string group_id;
  // An empty optional differs from epoch 0, so test for a value before reading, as dereferencing
  // an empty one is undefined. In GroupEpochForkResolved the epoch is a plain number, so there an
  // unset one can't be told from a real 0.
  std::optional<std::uint64_t> local_epoch;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("local_epoch", s.local_epoch);
  }
};

struct GroupEpochForkResolved {
  static constexpr EventKind kKind = EventKind::GroupEpochForkResolved;
  std::string group_id;
  std::uint64_t resolved_epoch = 0;
  std::vector<std::string> failed_members;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("resolved_epoch", s.resolved_epoch);
    v("failed_members", s.failed_members);
  }
};

struct GroupRoleChanged {
  static constexpr EventKind kKind = EventKind::GroupRoleChanged;
  std::string group_id;
  std::string user_id;
  std::string new_role;
  std::string changed_by;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("user_id", s.user_id);
    v("new_role", s.new_role);
    v("changed_by", s.changed_by);
  }
};

struct GroupRenamed {
  static constexpr EventKind kKind = EventKind::GroupRenamed;
  std::string group_id;
  std::string new_name;
  // When no previous name is given, v still gets the old_name key, with an empty optional.
  std::optional<std::string> old_name;
  std::string renamed_by;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("new_name", s.new_name);
    v("old_name", s.old_name);
    v("renamed_by", s.renamed_by);
  }
};

// A rename, role change or leave from a member that was not applied: here,
// or, for one this device sent, at the member named in `refused_by`.
struct GroupControlDropped {
  static constexpr EventKind kKind = EventKind::GroupControlDropped;
  std::string group_id;
  std::string sender;
  // This and reason are ordinary strings, so the compiler doesn't hold them to the listed values,
  // and a misspelt one goes to v unchanged.
  std::string control;  // "rename", "role_change" or "leave"
  std::string reason;   // "superseded" or "stamped_ahead"
  std::optional<std::string> refused_by;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("group_id", s.group_id);
    v("sender", s.sender);
    v("control", s.control);
    v("reason", s.reason);
    v("refused_by", s.refused_by);
  }
};

}  // namespace kestrane::protocol::event
