#include "core/message.h"

#include <charconv>

#include "base/base64.h"
#include "base/json_types.h"

namespace kestrane::core {
namespace {

using base::json::Presence;

constexpr base::json::Field kMessageFields[] = {
    {"id"},
    {"sender"},
    {"recipient"},
    {"app_id"},
    {"priority"},
    {"ttl"},
    {"hop_count"},
    {"timestamp"},
    {"lamport_clock", Presence::Defaulted},
    {"content_type", Presence::Defaulted},
    {"content"},
    {"binary_content", Presence::Defaulted},
    {"media_metadata", Presence::Defaulted},
    {"metadata", Presence::Defaulted},
    {"requires_ack", Presence::Defaulted},
    {"reply_to_msg", Presence::Defaulted},
    {"forwarded_from", Presence::Defaulted},
    {"reply_context", Presence::Defaulted},
};
constexpr base::json::RecordLayout kMessageLayout{"struct Message", kMessageFields};

// The sealed marker, then canonical base64: the base64 decoded where the
// reader holds it, the marker alone kept as text. Any other content is text.
base::json::Result<void> read_content(base::json::Reader& r, std::string_view sealed_marker, std::string& content,
                                      std::optional<base::Bytes>& sealed) {
  auto text = r.read_string_view();
  if (!text) return std::unexpected(text.error());
  if (text->size() > sealed_marker.size() && text->starts_with(sealed_marker)) {
    if (auto bytes = base::base64_decode(text->substr(sealed_marker.size()))) {
      content.assign(sealed_marker);
      sealed = std::move(*bytes);
      return {};
    }
  }
  content.assign(*text);
  sealed.reset();
  return {};
}

}  // namespace

std::expected<void, CoreError> Message::with_transport_peer_id(std::string peer_id) {
  if (peer_id.empty()) return std::unexpected(CoreError::invalid_message("transport_peer_id must not be empty"));
  transport_peer_id = std::move(peer_id);
  return {};
}

void Message::spell_out_content() {
  if (!sealed_bytes) return;
  content += base::base64_encode(*sealed_bytes);
  sealed_bytes.reset();
}

std::expected<void, CoreError> Message::increment_hop_count() {
  if (hop_count == 255) return std::unexpected(CoreError::invalid_hop_count(255));
  ++hop_count;
  return {};
}

namespace {

void append_quoted_id(std::string& out, const base::Uuid& id) {
  char text[base::Uuid::kTextLength];
  id.write_text(text);
  out += '"';
  out.append(text, sizeof text);
  out += '"';
}

// A fixed name of ours (an enumeration's): nothing in it needs an escape.
void append_quoted_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

template <class T>
void append_number(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A member's value: a fresh writer puts it down as a whole value, with no
// separator before it.
template <class T>
void append_value(std::string& out, const T& v) {
  base::json::Writer w(out);
  base::json::write(w, v);
}

// An optional member: its name (with the separator before it), then its value, when present.
template <class Optional>
void append_member_if(std::string& out, std::string_view name, const Optional& v) {
  if (!v) return;
  out += name;
  append_value(out, *v);
}

void append_string(std::string& out, std::string_view s) {
  base::json::Writer w(out);
  w.string(s);
}

// The compact JSON form straight into `out`. Member names and separators are
// text fixed here, so only the values are formatted; the bytes are those of
// a writer's members in declared order.
void append_message_json(std::string& out, const Message& m) {
  out += "{\"id\":";
  append_quoted_id(out, m.id);
  out += ",\"sender\":";
  append_string(out, m.sender.as_str());
  out += ",\"recipient\":";
  append_string(out, m.recipient.as_str());
  out += ",\"app_id\":";
  append_string(out, m.app_id.as_str());
  out += ",\"priority\":";
  append_quoted_name(out, message_priority_name(m.priority));
  out += ",\"ttl\":";
  append_number(out, m.ttl);
  out += ",\"hop_count\":";
  append_number(out, m.hop_count);
  out += ",\"timestamp\":";
  append_number(out, m.timestamp);
  out += ",\"lamport_clock\":";
  append_number(out, m.lamport_clock);
  out += ",\"content_type\":";
  append_quoted_name(out, content_type_name(m.content_type));
  out += ",\"content\":";
  // Content kept as its sealed bytes is written as the text it stands for, so frames do not change.
  if (m.sealed_bytes)
    append_string(out, m.content + base::base64_encode(*m.sealed_bytes));
  else
    append_string(out, m.content);
  append_member_if(out, ",\"binary_content\":", m.binary_content);
  append_member_if(out, ",\"media_metadata\":", m.media_metadata);
  out += ",\"metadata\":{";
  bool first = true;
  for (const auto& [k, v] : m.metadata) {
    if (!first) out += ',';
    first = false;
    append_string(out, k);
    out += ':';
    append_string(out, v);
  }
  out += m.requires_ack ? "},\"requires_ack\":true" : "},\"requires_ack\":false";
  out += ",\"reply_to_msg\":";
  if (m.reply_to_msg)
    append_quoted_id(out, *m.reply_to_msg);
  else
    out += "null";
  append_member_if(out, ",\"forwarded_from\":", m.forwarded_from);
  append_member_if(out, ",\"reply_context\":", m.reply_context);
  out += '}';
}

}  // namespace

void Message::serialize(base::json::Writer& w) const {
  // The writer places the separator before this value; the text follows it.
  w.raw(std::string_view());
  append_message_json(w.output(), *this);
}

std::string Message::to_json() const {
  // Reserve once for the large parts: a byte of binary content takes up to
  // four characters, a text character up to six when escaped.
  std::size_t estimate = 512 + content.size() + content.size() / 8 + (binary_content ? binary_content->size() * 4 : 0);
  for (const auto& [k, v] : metadata) estimate += k.size() + v.size() + 6;
  std::string out;
  out.reserve(estimate);
  append_message_json(out, *this);
  return out;
}

base::json::Result<Message> Message::deserialize(base::json::Reader& r, std::string_view sealed_marker) {
  using base::json::read_into;
  using base::json::read_required;
  std::optional<MessageId> id;
  std::optional<UserId> sender, recipient;
  std::optional<AppId> app_id;
  std::optional<MessagePriority> priority;
  std::uint8_t ttl = 0, hop_count = 0;
  std::int64_t timestamp = 0;
  std::uint64_t lamport_clock = 0;
  ContentType content_type = ContentType::Text;
  std::string content;
  std::optional<base::Bytes> sealed;
  std::optional<base::Bytes> binary_content;
  std::optional<MediaMetadata> media_metadata;
  std::map<std::string, std::string> metadata;
  bool requires_ack = true;
  std::optional<MessageId> reply_to_msg;
  std::optional<ForwardInfo> forwarded_from;
  std::optional<ReplyContext> reply_context;

  auto done = base::json::read_record(r, kMessageLayout, [&](std::size_t i) -> base::json::Result<void> {
    switch (i) {
      case 0: return read_required(r, id);
      case 1: return read_required(r, sender);
      case 2: return read_required(r, recipient);
      case 3: return read_required(r, app_id);
      case 4: return read_required(r, priority);
      case 5: return read_into(r, ttl);
      case 6: return read_into(r, hop_count);
      case 7: return read_into(r, timestamp);
      case 8: return read_into(r, lamport_clock);
      case 9: return read_into(r, content_type);
      case 10:
        if (sealed_marker.empty()) return read_into(r, content);
        return read_content(r, sealed_marker, content, sealed);
      case 11: return read_into(r, binary_content);
      case 12: return read_into(r, media_metadata);
      case 13: return read_into(r, metadata);
      case 14: return read_into(r, requires_ack);
      case 15: return read_into(r, reply_to_msg);
      case 16: return read_into(r, forwarded_from);
      default: return read_into(r, reply_context);
    }
  });
  if (!done) return std::unexpected(done.error());
  return Message{*id,
                 std::move(*sender),
                 std::move(*recipient),
                 std::move(*app_id),
                 *priority,
                 ttl,
                 hop_count,
                 timestamp,
                 lamport_clock,
                 content_type,
                 std::move(content),
                 std::move(binary_content),
                 std::move(media_metadata),
                 std::move(metadata),
                 requires_ack,
                 reply_to_msg,
                 std::move(forwarded_from),
                 std::move(reply_context),
                 std::nullopt,
                 false,
                 std::move(sealed)};
}

base::json::Result<Message> Message::from_json(std::string_view text, std::string_view sealed_marker) {
  return base::json::read_whole(text, [&](base::json::Reader& r) { return deserialize(r, sealed_marker); });
}

void write_stored_message(base::json::Writer& w, std::string_view name, const Message& m) {
  w.key(name);
  m.serialize(w);
}

}  // namespace kestrane::core
