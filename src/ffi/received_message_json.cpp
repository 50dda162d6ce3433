/*
 * Serialises a received message into one compact JSON object for the host. The top-level function
 * writes members straight into the output string and calls the helpers for the nested forward and
 * media objects. Order comes from the sequence of the calls, so a new member has to be inserted at
 * its sorted place.
 */
#include "ffi/received_message_json.h"

#include <optional>
#include <string_view>

#include "base/json_writer.h"
#include "core/message_priority.h"

namespace kestrane::ffi {
namespace {

// An absent value leaves out the key as well, so the host sees a missing member and not a null.
void optional_text(base::json::Writer& w, std::string_view name, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(name);
  w.string(*v);
}

// Writes through unsigned_int, so it suits unsigned fields only; a present zero is still written.
template <class N>
void optional_number(base::json::Writer& w, std::string_view name, const std::optional<N>& v) {
  if (!v) return;
  w.key(name);
  w.unsigned_int(*v);
}

// Only file_name, file_size and mime_type are sure to appear. The optional members sit between
// them in sorted order, for example duration_ms and encryption_key before file_name.
void write_media(base::json::Writer& w, const core::MediaMetadata& m) {
  w.begin_object();
  optional_text(w, "ciphertext_hash", m.ciphertext_hash);
  optional_text(w, "download_url", m.download_url);
  optional_number(w, "duration_ms", m.duration_ms);
  optional_text(w, "encryption_key", m.encryption_key);
  w.key("file_name");
  w.string(m.file_name);
  w.key("file_size");
  w.unsigned_int(m.file_size);
  optional_number(w, "height", m.height);
  optional_text(w, "iv", m.iv);
  optional_text(w, "media_id", m.media_id);
  w.key("mime_type");
  w.string(m.mime_type);
  optional_text(w, "sticker_kind", m.sticker_kind);
  optional_text(w, "sticker_provider", m.sticker_provider);
  optional_text(w, "sticker_remote_id", m.sticker_remote_id);
  optional_text(w, "thumbnail_base64", m.thumbnail_base64);
  optional_text(w, "thumbnail_url", m.thumbnail_url);
  optional_number(w, "width", m.width);
  w.end_object();
}

// The three original_ names sort by what follows the shared prefix: message_id, sender, timestamp.
void write_forward(base::json::Writer& w, const core::ForwardInfo& f) {
  w.begin_object();
  w.key("forward_count");
  w.unsigned_int(f.forward_count);
  w.key("original_message_id");
  w.string(core::display_message_id(f.original_message_id));
  w.key("original_sender");
  w.string(f.original_sender.as_str());
  w.key("original_timestamp");
  w.signed_int(f.original_timestamp);
  w.end_object();
}

}  // namespace

std::string received_message_json(const core::Message& m) {
  std::string out;
  // Only a starting capacity; longer messages grow the string.
  out.reserve(128);
  base::json::Writer w(out);
  w.begin_object();
  w.key("app_id");
  w.string(m.app_id.as_str());
  w.key("content");
  w.string(m.content);
  w.key("content_type");
  w.string(core::content_type_name(m.content_type));
  // The key is written inside the check, because a key without a value would break the JSON.
  if (m.forwarded_from) {
    w.key("forwarded_from");
    write_forward(w, *m.forwarded_from);
  }
  w.key("hop_count");
  w.unsigned_int(m.hop_count);
  w.key("id");
  w.string(core::display_message_id(m.id));
  w.key("lamport_clock");
  w.unsigned_int(m.lamport_clock);
  if (m.media_metadata) {
    w.key("media_metadata");
    write_media(w, *m.media_metadata);
  }
  w.key("priority");
  w.string(core::message_priority_display_name(m.priority));
  w.key("recipient");
  w.string(m.recipient.as_str());
  w.key("sender");
  w.string(m.sender.as_str());
  w.key("timestamp");
  w.signed_int(m.timestamp);
  w.key("ttl");
  w.unsigned_int(m.ttl);
  w.end_object();
  return out;
}

}  // namespace kestrane::ffi
