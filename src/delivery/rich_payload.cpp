/*
 * Writes and reads the text form of a rich message: a marker followed by a JSON object with the
 * text, up to three extras and a content type. build_rich_payload produces it before sealing, and
 * parse_rich_payload takes it apart on the receiving side, where a malformed payload is logged and
 * yields no result. check_rich_extras_size is a separate step that build_rich_payload does not
 * run.
 */
#include "delivery/rich_payload.h"

#include <fmt/format.h>

#include <array>

#include "base/json_record.h"
#include "base/log.h"

namespace kestrane::delivery {

namespace {

namespace json = base::json;

constexpr const char* kRichPayloadTypesTarget = "kestrane::protocol::types";

// The order matters: read_payload switches on the position in this table, so text must stay 0 and
// content_type 4 unless the switch changes too. Only text lacks the Defaulted mark.
constexpr json::Field kFields[] = {
    {"text"},
    {"reply_context", json::Presence::Defaulted},
    {"media_metadata", json::Presence::Defaulted},
    {"forward_info", json::Presence::Defaulted},
    {"content_type", json::Presence::Defaulted},
};
constexpr json::RecordLayout kLayout{"struct RichPayloadV1", kFields};

// A content-type name or null; unlike the message record's lenient reading,
// a name that stands for no content type is refused.
json::Result<std::optional<core::ContentType>> read_content_type(json::Reader& r) {
  auto null = r.consume_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::nullopt;
  // Each name sits at its enum value, so the index that matches casts straight back to the type.
  // This needs the ContentType values to run from 0 without gaps.
  std::array<std::string_view, core::kContentTypeCount> names;
  for (std::uint8_t i = 0; i < core::kContentTypeCount; ++i)
    names[i] = core::content_type_name(static_cast<core::ContentType>(i));
  auto index = r.read_unit_variant(names);
  if (!index) return std::unexpected(index.error());
  return static_cast<core::ContentType>(*index);
}

json::Result<RichPayloadV1> read_payload(json::Reader& r) {
  // Kept optional until the record is complete; the dereference below is reached only after
  // read_record has succeeded.
  std::optional<std::string> text;
  RichPayloadV1 p;
  auto done = json::read_record(r, kLayout, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::read_required(r, text);
      case 1: return json::read_into(r, p.reply_context);
      case 2: return json::read_into(r, p.media_metadata);
      case 3: return json::read_into(r, p.forward_info);
      default: {
        auto t = read_content_type(r);
        if (!t) return std::unexpected(t.error());
        p.content_type = *t;
        return {};
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  p.text = std::move(*text);
  return p;
}

}  // namespace

// An empty result means either that the marker is absent or that the JSON after it could not be
// read; only the second is logged. The caller still holds the content to show as it is.
std::optional<RichPayloadV1> parse_rich_payload(base::ByteView content, std::string_view sender) {
  const std::string_view text = base::as_chars(content);
  if (!text.starts_with(protocol::kRichPayloadMarker)) return std::nullopt;
  auto payload = json::read_whole(text.substr(protocol::kRichPayloadMarker.size()), read_payload);
  if (!payload) {
    KLOG_WARN(kRichPayloadTypesTarget, "Failed to parse sealed rich payload, surfacing raw text", {"sender", std::string(sender)},
              {"error", payload.error().display()});
    return std::nullopt;
  }
  if (payload->content_type == core::ContentType::FileChunk) {
    KLOG_WARN(kRichPayloadTypesTarget, "Sealed rich payload claims the internal FileChunk content type, ignoring the hint",
              {"sender", std::string(sender)});
    // Only the hint is cleared; the text and the extras of the payload are still returned.
    payload->content_type.reset();
  }
  return std::move(*payload);
}

// Extras that are not set are left out of the object, while content_type is written even for Text.
// Plaintext "hi" with empty extras gives an object with just text and content_type.
std::expected<std::string, ProtocolError> build_rich_payload(std::string_view plaintext,
                                                             const core::RichSendExtras& extras,
                                                             core::ContentType content_type) {
  std::string out(protocol::kRichPayloadMarker);
  out.reserve(128);
  // An exception while writing becomes a serialization error, and the half-written string is
  // discarded.
  try {
    json::Writer w(out);
    w.begin_object();
    json::write_member(w, "text", std::string(plaintext));
    json::write_member_if(w, "reply_context", extras.reply_context);
    json::write_member_if(w, "media_metadata", extras.media_metadata);
    json::write_member_if(w, "forward_info", extras.forward_info);
    json::write_member(w, "content_type", content_type);
    w.end_object();
  } catch (const std::exception& e) {
    return std::unexpected(ProtocolError::serialization(e.what()));
  }
  return out;
}

std::expected<void, ProtocolError> check_rich_extras_size(const core::RichSendExtras& extras) {
  if (!extras.media_metadata && !extras.reply_context && !extras.forward_info) return {};
  const std::string json_text = extras.to_json();
  // The limit applies to the serialized extras alone, without message text or marker, and a size
  // exactly at the maximum passes.
  if (json_text.size() > kRichExtrasMaxBytes)
    return std::unexpected(ProtocolError::invalid_argument(fmt::format(
        "Rich extras too large: {} bytes serialized (max {})", json_text.size(), kRichExtrasMaxBytes)));
  return {};
}

}  // namespace kestrane::delivery
