/*
 * Declares plain data structs that report service traffic, presence, transport scoring, security
 * warnings, blocking and document changes. They follow the same pattern throughout: kKind ties the
 * type to its EventKind, and the static fields template passes a visitor each member with its
 * name. The structs hold no logic and check nothing, so emitters must fill in consistent values.
 * Changing a name string changes what visitors see even when the member stays the same.
 */
#pragma once

// Protocol events: mesh services, presence, routing, security, blocking and the data layer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/presence_status.h"
#include "protocol/event/event_enums.h"
#include "protocol/event/event_kind.h"

namespace kestrane::protocol::event {

struct ServiceDiscovered {
  static constexpr EventKind kKind = EventKind::ServiceDiscovered;
  std::string query_id;
  std::string service_id;
  std::string version;
  std::string provider_peer_id;
  // An ordered map, so a visitor that iterates it meets the keys in sorted order and each key
  // once, whatever order they were added in.
  std::map<std::string, std::string> capabilities;
  std::uint8_t hop_count = 0;

  // Works for const and mutable events alike because S is deduced; the calls run in the order
  // written, which fixes the order of anything a visitor outputs.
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

// Keeps request_id beside the body because an answer has to quote it; ServiceResponseReceived has
// the same member for pairing the two.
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
  // Text and not an enum, so an unexpected status still gets through and listeners need a fallback
  // for it.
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
  // Value-initialised to the enum's zero value, which looks like any real status; set it and
  // source explicitly when building the event.
  core::PresenceStatus status{};
  std::int64_t timestamp = 0;
  // Separate from timestamp and possibly absent, so it must be tested before any age is worked out
  // from it.
  std::optional<std::int64_t> last_seen_ms;
  PresenceSource source{};

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("status", s.status);
    v("timestamp", s.timestamp);
    v("last_seen_ms", s.last_seen_ms);
    v("source", s.source);
  }
};

struct TypingIndicatorReceived {
  static constexpr EventKind kKind = EventKind::TypingIndicatorReceived;
  std::string sender;
  std::string conversation_id;
  // One event type covers both starting and stopping; the default of false reads as stopped.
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
  // One receipt can cover several messages, and the vector permits an empty list or repeated ids,
  // so listeners should cope with both.
  std::vector<std::string> message_ids;
  std::int64_t timestamp = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("sender", s.sender);
    v("message_ids", s.message_ids);
    v("timestamp", s.timestamp);
  }
};

struct DorsScoreUpdated {
  static constexpr EventKind kKind = EventKind::DorsScoreUpdated;
  // A vector of pairs and not a map: it keeps the emitter's order and does not prevent a name from
  // appearing twice.
  std::vector<std::pair<std::string, float>> scores;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("scores", s.scores);
  }
};

// The chosen transport is under "transport" here but under "to" in DorsTransportSwitched, so code
// that reads both by name needs both keys.
struct DorsTransportSelected {
  static constexpr EventKind kKind = EventKind::DorsTransportSelected;
  std::optional<std::string> from;
  std::string transport;
  DorsReasonCode reason_code{};
  float score = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("from", s.from);
    v("transport", s.transport);
    v("reason_code", s.reason_code);
    v("score", s.score);
  }
};

struct DorsTransportSwitched {
  static constexpr EventKind kKind = EventKind::DorsTransportSwitched;
  std::optional<std::string> from;
  std::string to;
  DorsReasonCode reason_code{};
  // Extra text beside the code, possibly absent; decisions should rest on reason_code.
  std::optional<std::string> reason_detail;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("from", s.from);
    v("to", s.to);
    v("reason_code", s.reason_code);
    v("reason_detail", s.reason_detail);
  }
};

// Both ends are plain strings, unlike the other Dors events, whose from may be absent.
struct DorsEscalationTriggered {
  static constexpr EventKind kKind = EventKind::DorsEscalationTriggered;
  DorsEscalationPhase phase{};
  std::string from;
  std::string to;
  // A different enum from the DorsReasonCode used above, though the field name is the same, so a
  // visitor has to handle the two types separately.
  DorsEscalationReason reason_code{};
  std::optional<std::string> reason_detail;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("phase", s.phase);
    v("from", s.from);
    v("to", s.to);
    v("reason_code", s.reason_code);
    v("reason_detail", s.reason_detail);
  }
};

// Pairs a code for programs with text for people; nothing here keeps the two in agreement.
struct SecurityWarning {
  static constexpr EventKind kKind = EventKind::SecurityWarning;
  std::string peer_id;
  SecurityWarningKind reason_code{};
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("reason_code", s.reason_code);
    v("reason", s.reason);
  }
};

struct MessageRelayed {
  static constexpr EventKind kKind = EventKind::MessageRelayed;
  std::string message_id;
  std::string sender;
  std::string recipient;
  std::uint8_t hop_count = 0;
  // Stored separately from hop_count and not derived from it. Both are limited to 0 to 255, so an
  // emitter with a wider value must clamp it before assigning.
  std::uint8_t remaining_ttl = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("sender", s.sender);
    v("recipient", s.recipient);
    v("hop_count", s.hop_count);
    v("remaining_ttl", s.remaining_ttl);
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

struct UserUnblocked {
  static constexpr EventKind kKind = EventKind::UserUnblocked;
  std::string user_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("user_id", s.user_id);
  }
};

// Says which document changed and by how many bytes, but does not carry the change; a listener has
// to fetch the content by space_id and doc_id.
struct DataChanged {
  static constexpr EventKind kKind = EventKind::DataChanged;
  std::string space_id;
  std::string doc_id;
  // Unsigned, so it can express a size but not a shrinkage.
  std::uint64_t delta_bytes = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    v("delta_bytes", s.delta_bytes);
  }
};

struct DataDocRemoved {
  static constexpr EventKind kKind = EventKind::DataDocRemoved;
  std::string space_id;
  std::string doc_id;
  // Set this explicitly, as the zero value cannot be told from a deliberate choice.
  DocRemovedBy by{};

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    v("by", s.by);
  }
};

// Reports the size together with the cap, so a listener can work out the remaining room; subtract
// only after checking that the size is not above the cap, since both are unsigned.
struct DataDocSizeWarning {
  static constexpr EventKind kKind = EventKind::DataDocSizeWarning;
  std::string space_id;
  std::string doc_id;
  std::uint64_t compacted_bytes = 0;
  std::uint64_t cap_bytes = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    v("compacted_bytes", s.compacted_bytes);
    v("cap_bytes", s.cap_bytes);
  }
};

// The same space_id, peer_id and hash appear in the received and unavailable events, which lets a
// listener match a request to either outcome.
struct DataAttachmentRequested {
  static constexpr EventKind kKind = EventKind::DataAttachmentRequested;
  std::string space_id;
  std::string peer_id;
  std::string hash;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("peer_id", s.peer_id);
    v("hash", s.hash);
  }
};

struct DataAttachmentReceived {
  static constexpr EventKind kKind = EventKind::DataAttachmentReceived;
  std::string space_id;
  std::string peer_id;
  std::string hash;
  // Holds the attachment itself, so copies of the event cost as much as the content.
  std::string data;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("peer_id", s.peer_id);
    v("hash", s.hash);
    v("data", s.data);
  }
};

struct DataAttachmentUnavailable {
  static constexpr EventKind kKind = EventKind::DataAttachmentUnavailable;
  std::string space_id;
  std::string peer_id;
  std::string hash;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("peer_id", s.peer_id);
    v("hash", s.hash);
    v("reason", s.reason);
  }
};

// Unlike DataDocSizeWarning this has no cap, only the size and a text reason.
struct DataDocUnsyncable {
  static constexpr EventKind kKind = EventKind::DataDocUnsyncable;
  std::string space_id;
  std::string doc_id;
  std::uint64_t bytes = 0;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    v("bytes", s.bytes);
    v("reason", s.reason);
  }
};

}  // namespace kestrane::protocol::event
