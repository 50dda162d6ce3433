/*
 * Defines the events that report a file or media transfer: its progress, its arrival, its failure
 * and the need to send it again. Each struct ties itself to its tag through kKind and hands its
 * members, with their names, to a visitor through fields(). S is deduced, so the same list serves
 * a visitor that reads a const event and one that fills a mutable one. A member left out of
 * fields() still compiles but stays unseen by visitors.
 */
#pragma once

// Protocol events: file and media transfers.

#include <cstdint>
#include <optional>
#include <string>

#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/event_kind.h"
#include "protocol_api/event/file_data.h"

namespace kestrane::protocol::event {

// Nothing here ties percentage to the two chunk counts, so the code that fills in the event has to
// keep the three in step.
struct FileProgress {
  static constexpr EventKind kKind = EventKind::FileProgress;
  std::string file_id;
  std::uint32_t chunks_sent = 0;
  std::uint32_t total_chunks = 0;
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
  std::uint64_t file_size = 0;
  std::string sender;
  std::string content_type;
  std::optional<core::MediaMetadata> media_metadata;
  // Copying the event shares these parts and does not duplicate the bytes.
  FileData file_data;  // the host reads it as base64
  // An absent time stays distinct from time zero: the diagnostic form prints None for the one and
  // Some(0) for the other.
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

// The diagnostic form masks sender but prints reason in full, so the text put into reason should
// name no peer.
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

struct MediaSent {
  static constexpr EventKind kKind = EventKind::MediaSent;
  std::string file_id;
  std::string content_type;
  std::string recipient;

  // The order of the calls is the order in which the diagnostic form prints the fields.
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

struct MediaResendRequired {
  static constexpr EventKind kKind = EventKind::MediaResendRequired;
  std::string file_id;
  std::string recipient;
  std::string file_name;
  std::uint64_t file_size = 0;
  // Optional, so that an absent app_id can be told from an empty one.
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

}  // namespace kestrane::protocol::event
