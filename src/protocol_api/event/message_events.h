/*
 * Defines the events that follow a message from sending through delivery, deferral, retry or
 * failure, along with the loss of a pending acknowledgement and of a frame that did not open. They
 * are plain values: each has a kKind tag and a fields() template that calls the visitor once per
 * member. The names given there are more than labels, since the diagnostic writer in
 * protocol_event.cpp picks its masking rule by them. Renaming one can therefore change what is
 * printed.
 */
#pragma once

// Protocol events: the life of a message, from sending to delivery or failure.

#include <cstdint>
#include <optional>
#include <string>

#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/event_kind.h"

namespace kestrane::protocol::event {

struct MessageSent {
  static constexpr EventKind kKind = EventKind::MessageSent;
  std::string message_id;
  std::string sender;
  std::string recipient;
  // The diagnostic form shows only the size, counted in bytes and not in characters: a content of
  // "hello" prints as [REDACTED 5 bytes].
  std::string content;
  std::string priority;
  bool requires_ack = false;
  std::int64_t timestamp = 0;
  std::uint64_t lamport_clock = 0;
  std::optional<core::ForwardInfo> forward_info;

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
  std::uint8_t hop_count = 0;
  std::string transport;
  std::int64_t timestamp = 0;
  std::uint64_t lamport_clock = 0;
  // Masked by name before its value is looked at, so the diagnostic form prints the same mark
  // whether or not it is set. reply_context, printed as true or false, does show its presence
  // there.
  std::optional<std::string> reply_to_msg;
  std::optional<core::ReplyContext> reply_context;
  std::string content_type;
  // Left out of the diagnostic form altogether, by its name, so that not even its presence shows.
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forward_info;
  bool encrypted = false;
  // A plain string here, while FileReceived holds an optional: a message without an app_id can
  // only carry an empty text.
  std::string app_id;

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

  // None of these names has a masking rule, so the diagnostic form prints all four values as they
  // are.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("latency_ms", s.latency_ms);
    v("hop_count", s.hop_count);
    v("transport", s.transport);
  }
};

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

// The road a sealed frame that did not open came by: a one-to-one message,
// a file chunk, or the queue of those that came before their session and
// were dropped from it unopened.
enum class UnopenedRoad : std::uint8_t { Message, FileChunk, SessionQueue };

struct MessageDecryptionFailed {
  static constexpr EventKind kKind = EventKind::MessageDecryptionFailed;
  std::string message_id;
  std::string sender;
  // The braces set the code to the enumeration's zero value instead of leaving it indeterminate
  // when nobody assigns it.
  DecryptionErrorCode code{};
  std::string reason;
  // The failures this notice tells of, this one the latest: a sender's
  // one-to-one messages that do not open are told at most once an
  // interval, those in between counted.
  std::uint32_t count = 1;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("sender", s.sender);
    v("code", s.code);
    v("reason", s.reason);
    // Counts from 1, because the failure that raises the notice is included: after three untold
    // failures the next notice carries 4.
    v("count", s.count);
  }
};

struct MessageDeferred {
  static constexpr EventKind kKind = EventKind::MessageDeferred;
  std::string message_id;
  std::string recipient;
  std::string reason;
  std::uint32_t retry_count = 0;
  // Empty when no time for another try is given. MessageRetrying holds a plain integer instead, so
  // there a time is expected from whoever raises it, and an unset one reads as 0.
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
  // The diagnostic form prints None when this is empty and wraps the id in Some( ) when it is set.
  std::optional<std::string> file_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("recipient", s.recipient);
    v("reason", s.reason);
    v("file_id", s.file_id);
  }
};

// Carries no recipient, so a handler that needs one has to find it through message_id.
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

}  // namespace kestrane::protocol::event
