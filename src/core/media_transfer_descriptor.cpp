/*
 * Converts a media transfer descriptor to and from JSON. Seven members are required and always
 * written; the other four may be absent and are left out when unset. Reading gathers the members
 * into locals, and the descriptor is built only after the whole record has been read without
 * error.
 */
#include "core/media_transfer_descriptor.h"

#include "base/json_types.h"

namespace kestrane::core {
namespace {

namespace json = base::json;

// The order here fixes the indices used by the switch in deserialize: adding or moving an entry
// means renumbering the cases there.
constexpr json::Field kDescriptorFields[] = {{"file_id"},
                                             {"recipient"},
                                             {"file_name"},
                                             {"file_size"},
                                             {"file_checksum"},
                                             {"content_type"},
                                             {"queued_at"},
                                             {"data_purpose", json::Presence::Defaulted},
                                             {"app_id", json::Presence::Defaulted},
                                             {"chunk_size", json::Presence::Defaulted},
                                             {"interruption_reported", json::Presence::Defaulted}};
constexpr json::RecordLayout kDescriptorLayout{"struct MediaTransferDescriptor", kDescriptorFields};

}  // namespace

void MediaTransferDescriptor::serialize(json::Writer& w) const {
  w.begin_object();
  json::write_member(w, "file_id", file_id);
  json::write_member(w, "recipient", recipient);
  json::write_member(w, "file_name", file_name);
  json::write_member(w, "file_size", file_size);
  json::write_member(w, "file_checksum", file_checksum);
  json::write_member(w, "content_type", content_type);
  json::write_member(w, "queued_at", queued_at);
  // An unset optional leaves no trace, neither key nor null. With none of the four set, the object
  // ends after "queued_at".
  if (data_purpose) {
    w.key("data_purpose");
    data_purpose->serialize(w);
  }
  if (app_id) json::write_member(w, "app_id", *app_id);
  if (chunk_size) json::write_member(w, "chunk_size", *chunk_size);
  // Written only when true. Absence reads back as false, because deserialize starts its local at
  // that value.
  if (interruption_reported) json::write_member(w, "interruption_reported", true);
  w.end_object();
}

json::Result<MediaTransferDescriptor> MediaTransferDescriptor::deserialize(json::Reader& r) {
  // The required members are held as optionals too, so each starts out empty and no placeholder
  // value can pass for one that was read.
  std::optional<std::string> file_id, recipient, file_name, file_checksum;
  std::optional<std::uint64_t> file_size;
  std::optional<ContentType> content_type;
  std::optional<base::UtcDateTime> queued_at;
  std::optional<DataPurpose> data_purpose;
  std::optional<std::string> app_id;
  std::optional<std::uint64_t> chunk_size;
  bool interruption_reported = false;
  // Each call reads one value into the local for field i; an error returned here ends up in done.
  // Cases 0 to 6 use read_required, while the members that may be absent use read_into.
  auto done = json::read_record(r, kDescriptorLayout, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::read_required(r, file_id);
      case 1: return json::read_required(r, recipient);
      case 2: return json::read_required(r, file_name);
      case 3: return json::read_required(r, file_size);
      case 4: return json::read_required(r, file_checksum);
      case 5: return json::read_required(r, content_type);
      case 6: return json::read_required(r, queued_at);
      case 7: return json::read_into(r, data_purpose);
      case 8: return json::read_into(r, app_id);
      case 9: return json::read_into(r, chunk_size);
      default: return json::read_into(r, interruption_reported);
    }
  });
  if (!done) return std::unexpected(done.error());
  // The dereferences rely on read_record succeeding only when all seven required members have been
  // read. The values are matched by position, and several neighbours are strings, so swapping two
  // of them would still compile but mix up the fields. The optionals are passed on as they are,
  // set or not.
  return MediaTransferDescriptor{std::move(*file_id),       std::move(*recipient), std::move(*file_name),
                                 *file_size,                std::move(*file_checksum), *content_type,
                                 *queued_at,                std::move(data_purpose), std::move(app_id),
                                 chunk_size,                interruption_reported};
}

json::Result<MediaTransferDescriptor> MediaTransferDescriptor::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) { return deserialize(r); });
}

}  // namespace kestrane::core
