/*
 * Converts a media description to and from JSON and makes copies stripped of key material. The
 * first six members are handled one by one, while the ten optional texts go through a table of
 * member pointers that runs parallel to the tail of the field table. Both directions depend on
 * that alignment.
 */
#include "core/media_metadata.h"

namespace kestrane::core {
namespace {

using base::json::Field;
using base::json::Presence;

// The position in this table is the index that deserialize switches on. Entries from 6 onwards
// must match kTexts one for one, or a text would be stored or written under another member's name.
constexpr Field kMediaMetadataFields[] = {
    {"mime_type"},
    {"file_name"},
    {"file_size"},
    {"duration_ms", Presence::Defaulted},
    {"width", Presence::Defaulted},
    {"height", Presence::Defaulted},
    {"thumbnail_base64", Presence::Defaulted},
    {"media_id", Presence::Defaulted},
    {"download_url", Presence::Defaulted},
    {"thumbnail_url", Presence::Defaulted},
    {"encryption_key", Presence::Defaulted},
    {"iv", Presence::Defaulted},
    {"ciphertext_hash", Presence::Defaulted},
    {"sticker_provider", Presence::Defaulted},
    {"sticker_remote_id", Presence::Defaulted},
    {"sticker_kind", Presence::Defaulted},
};
constexpr base::json::RecordLayout kMediaMetadataLayout{"struct MediaMetadata", kMediaMetadataFields};

// The ten optional texts, in declared order after `height`.
constexpr std::optional<std::string> MediaMetadata::*kTexts[] = {
    &MediaMetadata::thumbnail_base64, &MediaMetadata::media_id,         &MediaMetadata::download_url,
    &MediaMetadata::thumbnail_url,    &MediaMetadata::encryption_key,   &MediaMetadata::iv,
    &MediaMetadata::ciphertext_hash,  &MediaMetadata::sticker_provider, &MediaMetadata::sticker_remote_id,
    &MediaMetadata::sticker_kind,
};

}  // namespace

MediaMetadata MediaMetadata::without_key_material() const {
  // Works on a full copy, so the source keeps its keys and everything else, ciphertext_hash
  // included, is carried over.
  MediaMetadata copy = *this;
  copy.encryption_key.reset();
  copy.iv.reset();
  return copy;
}

void MediaMetadata::serialize(base::json::Writer& w) const {
  using base::json::write_member;
  using base::json::write_member_if;
  w.begin_object();
  write_member(w, "mime_type", mime_type);
  write_member(w, "file_name", file_name);
  write_member(w, "file_size", file_size);
  write_member_if(w, "duration_ms", duration_ms);
  write_member_if(w, "width", width);
  write_member_if(w, "height", height);
  // Field 6 + i names text i: i = 0 is "thumbnail_base64" and i = 9 is "sticker_kind", field 15.
  for (std::size_t i = 0; i < std::size(kTexts); ++i) write_member_if(w, base::json::MemberName(kMediaMetadataFields[6 + i].name), this->*kTexts[i]);
  w.end_object();
}

base::json::Result<MediaMetadata> MediaMetadata::deserialize(base::json::Reader& r) {
  using base::json::read_into;
  MediaMetadata m;
  auto done = base::json::read_record(r, kMediaMetadataLayout, [&](std::size_t i) -> base::json::Result<void> {
    switch (i) {
      case 0: return read_into(r, m.mime_type);
      case 1: return read_into(r, m.file_name);
      case 2: return read_into(r, m.file_size);
      case 3: return read_into(r, m.duration_ms);
      case 4: return read_into(r, m.width);
      case 5: return read_into(r, m.height);
      // The inverse of the offset used in serialize: field 11, "iv", goes to kTexts[5].
      default: return read_into(r, m.*kTexts[i - 6]);
    }
  });
  if (!done) return std::unexpected(done.error());
  return m;
}

base::json::Result<MediaMetadata> MediaMetadata::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) { return deserialize(r); });
}

void write_media_metadata_field(base::json::Writer& w, const MediaMetadata& m) {
  // Writes a key and its value only, so the caller must already have an object open.
  w.key("media_metadata");
  m.serialize(w);
}

}  // namespace kestrane::core
