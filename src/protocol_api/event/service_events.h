/*
 * Defines plain event records that own their data and describe themselves in two ways. The kKind
 * constant is the tag ProtocolEvent stores when built from a record, and get() compares against it
 * before handing the record back. The static fields() passes a visitor each member's name and a
 * reference to it, in declaration order, so code that handles kinds alike needs no knowledge of
 * their layout. A new kind must also stand in EventKinds at the position its tag names and fit
 * ProtocolEvent's storage.
 */
#pragma once

// Protocol events: mesh services, presence, identity, security and blocking.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/presence_status.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/event_kind.h"

namespace kestrane::protocol::event {

// An aggregate that opens with four strings: swapping two in a positional initialiser, or
// reordering the members, still compiles but puts values under the wrong names.
struct ServiceDiscovered {
  static constexpr EventKind kKind = EventKind::ServiceDiscovered;
  std::string query_id;
  std::string service_id;
  std::string version;
  std::string provider_peer_id;
  // Holds one value per key and iterates in key order, whatever order the entries were inserted
  // in.
  std::map<std::string, std::string> capabilities;
  std::uint8_t hop_count = 0;

  // S is deduced as const for a const record, so one listing serves visitors that read and
  // visitors that write. Results of v are discarded, so a visitor must keep its own state. A
  // member left out here stays unseen by visitors.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("query_id", s.query_id);
    v("service_id", s.service_id);
    v("version", s.version);
    v("provider_peer_id", s.provider_peer_id);
    v("capabilities", s.capabilities);
    v("hop_count", s.hop_count);
  }
};

struct ServiceRequestReceived {
  static constexpr EventKind kKind = EventKind::ServiceRequestReceived;
  std::string request_id;
  std::string service_id;
  std::string method;
  std::string body;
  std::string sender;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("request_id", s.request_id);
    v("service_id", s.service_id);
    v("method", s.method);
    v("body", s.body);
    v("sender", s.sender);
  }
};

struct ServiceResponseReceived {
  static constexpr EventKind kKind = EventKind::ServiceResponseReceived;
  std::string request_id;
  std::string service_id;
  std::string status;
  std::string body;
  std::string provider_peer_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("request_id", s.request_id);
    v("service_id", s.service_id);
    v("status", s.status);
    v("body", s.body);
    v("provider_peer_id", s.provider_peer_id);
  }
};

struct PresenceUpdated {
  static constexpr EventKind kKind = EventKind::PresenceUpdated;
  std::string peer_id;
  // The empty braces zero the enum; without them a default-initialised record would hold an
  // indeterminate value.
  core::PresenceStatus status{};
  std::int64_t timestamp = 0;
  std::optional<std::int64_t> last_seen_ms;
  PresenceSource source{};

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("status", s.status);
    v("timestamp", s.timestamp);
    // Passes the optional itself, so a visitor must handle the empty case, which differs from a
    // stored 0.
    v("last_seen_ms", s.last_seen_ms);
    v("source", s.source);
  }
};

struct TypingIndicatorReceived {
  static constexpr EventKind kKind = EventKind::TypingIndicatorReceived;
  std::string sender;
  std::string conversation_id;
  bool is_typing = false;
  std::int64_t timestamp = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("sender", s.sender);
    v("conversation_id", s.conversation_id);
    v("is_typing", s.is_typing);
    v("timestamp", s.timestamp);
  }
};

struct ReadReceiptReceived {
  static constexpr EventKind kKind = EventKind::ReadReceiptReceived;
  std::string sender;
  std::vector<std::string> message_ids;
  std::int64_t timestamp = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("sender", s.sender);
    v("message_ids", s.message_ids);
    v("timestamp", s.timestamp);
  }
};

struct IdentityReady {
  static constexpr EventKind kKind = EventKind::IdentityReady;
  std::string address;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("address", s.address);
  }
};

// With three frames held back since the last warning, the next one carries count 4, itself
// included.
struct SecurityWarning {
  static constexpr EventKind kKind = EventKind::SecurityWarning;
  std::string peer_id;
  SecurityWarningKind reason_code{};
  std::string reason;
  // The frames this warning tells of, this one the latest: a kind raised
  // for frames anyone can make in a peer's name is told at most once an
  // interval, those in between counted.
  std::uint32_t count = 1;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("reason_code", s.reason_code);
    v("reason", s.reason);
    v("count", s.count);
  }
};

struct UserBlocked {
  static constexpr EventKind kKind = EventKind::UserBlocked;
  std::string user_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("user_id", s.user_id);
  }
};

// Same shape as UserBlocked but a distinct type: get<UserBlocked>() on this event gives null.
struct UserUnblocked {
  static constexpr EventKind kKind = EventKind::UserUnblocked;
  std::string user_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("user_id", s.user_id);
  }
};

}  // namespace kestrane::protocol::event
