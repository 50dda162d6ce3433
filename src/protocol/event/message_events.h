/*
 * Declares plain data structs that report what happened to messages, files, transports and relays,
 * with no behaviour of their own. Each one names its EventKind in kKind and walks its members in a
 * static fields template, handing a visitor one name and one member reference at a time. Generic
 * code can therefore process an event without knowing its type. Member order matters to code that
 * initialises an event by position, and the name strings matter to whatever a visitor writes out.
 */
#pragma once

// Protocol events: messages, transports, relaying and files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "protocol/event/event_enums.h"
#include "protocol/event/event_kind.h"

namespace kestrane::protocol::event {

// Numbers and flags have initialisers throughout these structs, so a default-built event has no
// indeterminate values; strings start empty and optionals start absent.
struct MessageSent {
  static constexpr EventKind kKind = EventKind::MessageSent;
  std::string message_id;
  std::string sender;
  std::string recipient;
  std::string content;
  std::string priority;
  bool requires_ack = false;
  std::int64_t timestamp = 0;
  std::uint64_t lamport_clock = 0;
  std::optional<core::ForwardInfo> forward_info;

  // S is deduced from the argument, so a const event gives the visitor const references and a
  // mutable one gives references it can assign through. One list thus serves both reading and
  // filling in. The visitor is called by name each time and never forwarded, so it may keep state
  // between calls, but it must accept every member type listed.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("sender", s.sender);
    v("recipient", s.recipient);
    v("content", s.content);
    v("priority", s.priority);
    v("requires_ack", s.requires_ack);
    v("timestamp", s.timestamp);
    v("lamport_clock", s.lamport_clock);
    v("forward_info", s.forward_info);
  }
};

struct MessageReceived {
  static constexpr EventKind kKind = EventKind::MessageReceived;
  std::string message_id;
  std::string sender;
  std::string recipient;
  std::string content;
  // std::uint8_t holds 0 to 255 and is normally an unsigned char, so a visitor that streams it as
  // text must widen it first; otherwise 65 comes out as "A".
  std::uint8_t hop_count = 0;
  std::string transport;
  std::int64_t timestamp = 0;
  std::uint64_t lamport_clock = 0;
  // An absent value and an empty string are different states here, so a visitor has to keep them
  // apart.
  std::optional<std::string> reply_to_msg;
  std::optional<core::ReplyContext> reply_context;
  std::string content_type;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forward_info;
  bool encrypted = false;
  // A plain string, unlike the optional app_id of FileReceived, so "no app" can only appear as an
  // empty string.
  std::string app_id;

  // A member added to the struct but left out of this list still compiles and simply never reaches
  // a visitor, so the two must change together.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("sender", s.sender);
    v("recipient", s.recipient);
    v("content", s.content);
    v("hop_count", s.hop_count);
    v("transport", s.transport);
    v("timestamp", s.timestamp);
    v("lamport_clock", s.lamport_clock);
    v("reply_to_msg", s.reply_to_msg);
    v("reply_context", s.reply_context);
    v("content_type", s.content_type);
    v("media_metadata", s.media_metadata);
    v("forward_info", s.forward_info);
    v("encrypted", s.encrypted);
    v("app_id", s.app_id);
  }
};

struct MessageDelivered {
  static constexpr EventKind kKind = EventKind::MessageDelivered;
  std::string message_id;
  std::uint64_t latency_ms = 0;
  std::uint8_t hop_count = 0;
  std::string transport;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("latency_ms", s.latency_ms);
    v("hop_count", s.hop_count);
    v("transport", s.transport);
  }
};

// The reason is free text with no code beside it, so listeners have nothing but the string to tell
// causes apart.
struct MessageFailed {
  static constexpr EventKind kKind = EventKind::MessageFailed;
  std::string message_id;
  std::string reason;
  std::uint32_t retry_count = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("reason", s.reason);
    v("retry_count", s.retry_count);
  }
};

struct MessageDecryptionFailed {
  static constexpr EventKind kKind = EventKind::MessageDecryptionFailed;
  std::string message_id;
  std::string sender;
  // Empty braces give the enum its zero value, which is still a value; an emitter has to set the
  // code explicitly, as an unset one cannot be recognised.
  DecryptionErrorCode code{};
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("sender", s.sender);
    v("code", s.code);
    v("reason", s.reason);
  }
};

struct TransportSwitched {
  static constexpr EventKind kKind = EventKind::TransportSwitched;
  // Optional because there may be no earlier transport to name; the destination has no such state.
  std::optional<std::string> from;
  std::string to;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("from", s.from);
    v("to", s.to);
    v("reason", s.reason);
  }
};

struct RelayPromoted {
  static constexpr EventKind kKind = EventKind::RelayPromoted;
  std::uint64_t connection_count = 0;
  // An absent level stays distinct from a level of 0, so test it before comparing.
  std::optional<std::uint8_t> battery_level;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("connection_count", s.connection_count);
    v("battery_level", s.battery_level);
  }
};

// Carries only a text reason. RelayDemotedBattery is a separate kind with the figures, so a
// listener interested in demotions must handle both.
struct RelayDemoted {
  static constexpr EventKind kKind = EventKind::RelayDemoted;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("reason", s.reason);
  }
};

struct NeighborDiscovered {
  static constexpr EventKind kKind = EventKind::NeighborDiscovered;
  std::string peer_id;
  std::string transport;
  // Signed, and optional so that a missing reading is not mistaken for a reading of 0.
  std::optional<std::int16_t> rssi;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("transport", s.transport);
    v("rssi", s.rssi);
  }
};

struct NeighborLost {
  static constexpr EventKind kKind = EventKind::NeighborLost;
  std::string peer_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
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

// A snapshot of values worked out by the emitter; nothing here derives the ratio or the average
// from the counts.
struct NetworkMetrics {
  static constexpr EventKind kKind = EventKind::NetworkMetrics;
  std::uint64_t neighbor_count = 0;
  std::uint64_t relay_count = 0;
  float delivery_ratio = 0;
  std::uint64_t avg_latency_ms = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("neighbor_count", s.neighbor_count);
    v("relay_count", s.relay_count);
    v("delivery_ratio", s.delivery_ratio);
    v("avg_latency_ms", s.avg_latency_ms);
  }
};

struct FileProgress {
  static constexpr EventKind kKind = EventKind::FileProgress;
  std::string file_id;
  std::uint32_t chunks_sent = 0;
  std::uint32_t total_chunks = 0;
  // Supplied by the emitter and not computed from the two counts: for 3 of 4 chunks it must be set
  // to 75 by hand, and an emitter that divides has to deal with a total of 0 itself.
  std::uint8_t percentage = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("file_id", s.file_id);
    v("chunks_sent", s.chunks_sent);
    v("total_chunks", s.total_chunks);
    v("percentage", s.percentage);
  }
};

struct FileReceived {
  static constexpr EventKind kKind = EventKind::FileReceived;
  std::string file_id;
  std::string file_name;
  // Independent of file_data; nothing in the struct keeps this equal to the length of that string.
  std::uint64_t file_size = 0;
  std::string sender;
  std::string content_type;
  std::optional<core::MediaMetadata> media_metadata;
  // The content travels inside the event, so copying the event copies the whole string; pass it on
  // by move where possible.
  std::string file_data;
  // Optional here although MessageReceived has a plain timestamp, so code handling both cannot
  // treat them alike.
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> caption;
  std::optional<std::string> reply_to_msg;
  std::optional<core::ReplyContext> reply_context;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<std::string> app_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("file_id", s.file_id);
    v("file_name", s.file_name);
    v("file_size", s.file_size);
    v("sender", s.sender);
    v("content_type", s.content_type);
    v("media_metadata", s.media_metadata);
    v("file_data", s.file_data);
    v("timestamp", s.timestamp);
    v("caption", s.caption);
    v("reply_to_msg", s.reply_to_msg);
    v("reply_context", s.reply_context);
    v("forward_info", s.forward_info);
    v("app_id", s.app_id);
  }
};

struct FileReceiveFailed {
  static constexpr EventKind kKind = EventKind::FileReceiveFailed;
  std::string file_id;
  std::string file_name;
  std::string sender;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("file_id", s.file_id);
    v("file_name", s.file_name);
    v("sender", s.sender);
    v("reason", s.reason);
  }
};

// Has no message_id; MediaSendFailed shares its file_id and recipient, which are what a listener
// can match the outcome by.
struct MediaSent {
  static constexpr EventKind kKind = EventKind::MediaSent;
  std::string file_id;
  std::string content_type;
  std::string recipient;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("file_id", s.file_id);
    v("content_type", s.content_type);
    v("recipient", s.recipient);
  }
};

struct MediaSendFailed {
  static constexpr EventKind kKind = EventKind::MediaSendFailed;
  std::string file_id;
  std::string recipient;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("file_id", s.file_id);
    v("recipient", s.recipient);
    v("reason", s.reason);
  }
};

struct MessageDeferred {
  static constexpr EventKind kKind = EventKind::MessageDeferred;
  std::string message_id;
  std::string recipient;
  std::string reason;
  std::uint32_t retry_count = 0;
  // May be absent, meaning no retry time is given, whereas MessageRetrying has a plain integer
  // that defaults to 0.
  std::optional<std::int64_t> next_retry_at;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("recipient", s.recipient);
    v("reason", s.reason);
    v("retry_count", s.retry_count);
    v("next_retry_at", s.next_retry_at);
  }
};

struct MessageRetrying {
  static constexpr EventKind kKind = EventKind::MessageRetrying;
  std::string message_id;
  std::string recipient;
  std::uint32_t retry_count = 0;
  std::int64_t next_retry_at = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("recipient", s.recipient);
    v("retry_count", s.retry_count);
    v("next_retry_at", s.next_retry_at);
  }
};

struct MessageUndeliverable {
  static constexpr EventKind kKind = EventKind::MessageUndeliverable;
  std::string message_id;
  std::string recipient;
  std::string reason;
  // Test this before use; message_id is the identifier present in every such event.
  std::optional<std::string> file_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("recipient", s.recipient);
    v("reason", s.reason);
    v("file_id", s.file_id);
  }
};

struct MediaResendRequired {
  static constexpr EventKind kKind = EventKind::MediaResendRequired;
  std::string file_id;
  std::string recipient;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::optional<std::string> app_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("file_id", s.file_id);
    v("recipient", s.recipient);
    v("file_name", s.file_name);
    v("file_size", s.file_size);
    v("app_id", s.app_id);
  }
};

struct AckEvicted {
  static constexpr EventKind kKind = EventKind::AckEvicted;
  std::string message_id;
  std::string priority;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("priority", s.priority);
    v("reason", s.reason);
  }
};

// EventRoad builds this by position as message id, percent, reason. Swapping the two string
// members would still compile and would exchange their contents, so keep the order.
struct FragmentAssemblyEvicted {
  static constexpr EventKind kKind = EventKind::FragmentAssemblyEvicted;
  std::string message_id;
  // Receives the listener's percent unchanged: 40 passed in is 40 here, with no check against 100.
  std::uint8_t completion_percent = 0;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("completion_percent", s.completion_percent);
    v("reason", s.reason);
  }
};

// Gives both sides of the comparison, for example a level of 15 against a minimum of 20, but does
// not itself enforce that the first is lower.
struct RelayDemotedBattery {
  static constexpr EventKind kKind = EventKind::RelayDemotedBattery;
  std::uint8_t battery_level = 0;
  std::uint8_t min_required = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("battery_level", s.battery_level);
    v("min_required", s.min_required);
  }
};

}  // namespace kestrane::protocol::event
