/*
 * Writes and reads the two sets of optional extras, one for a rich send and one for a media send,
 * as JSON objects. Both work the same way: absent members are left out when writing, and a field
 * table drives the switch that fills the record when reading. Only the media form is also read
 * here from a complete text.
 */
#include "core/rich_send_extras.h"

namespace kestrane::core {
namespace {

using base::json::Presence;
using base::json::read_into;

// The order has to agree with the case numbers in RichSendExtras::deserialize, where forward_info
// is the default case.
constexpr base::json::Field kRichFields[] = {{"reply_context", Presence::Defaulted},
                                             {"media_metadata", Presence::Defaulted},
                                             {"forward_info", Presence::Defaulted}};
constexpr base::json::RecordLayout kRichLayout{"struct RichSendExtras", kRichFields};

// Same tie to MediaRichExtras::deserialize. The two tables number shared names differently:
// reply_context is 0 above and 2 here, so the cases can't be copied from one to the other.
constexpr base::json::Field kMediaFields[] = {{"caption", Presence::Defaulted},
                                              {"reply_to_msg", Presence::Defaulted},
                                              {"reply_context", Presence::Defaulted},
                                              {"forward_info", Presence::Defaulted}};
constexpr base::json::RecordLayout kMediaLayout{"struct MediaRichExtras", kMediaFields};

}  // namespace

void RichSendExtras::serialize(base::json::Writer& w) const {
  using base::json::write_member_if;
  w.begin_object();
  write_member_if(w, "reply_context", reply_context);
  write_member_if(w, "media_metadata", media_metadata);
  write_member_if(w, "forward_info", forward_info);
  w.end_object();
}

base::json::Result<RichSendExtras> RichSendExtras::deserialize(base::json::Reader& r) {
  // Filled in place, since every member is optional and starts out absent. After a failed read the
  // partly filled value is dropped and just the error is returned.
  RichSendExtras e;
  auto done = base::json::read_record(r, kRichLayout, [&](std::size_t i) -> base::json::Result<void> {
    switch (i) {
      case 0: return read_into(r, e.reply_context);
      case 1: return read_into(r, e.media_metadata);
      default: return read_into(r, e.forward_info);
    }
  });
  if (!done) return std::unexpected(done.error());
  return e;
}

void MediaRichExtras::serialize(base::json::Writer& w) const {
  using base::json::write_member_if;
  w.begin_object();
  write_member_if(w, "caption", caption);
  write_member_if(w, "reply_to_msg", reply_to_msg);
  write_member_if(w, "reply_context", reply_context);
  write_member_if(w, "forward_info", forward_info);
  w.end_object();
}

base::json::Result<MediaRichExtras> MediaRichExtras::deserialize(base::json::Reader& r) {
  MediaRichExtras e;
  auto done = base::json::read_record(r, kMediaLayout, [&](std::size_t i) -> base::json::Result<void> {
    switch (i) {
      case 0: return read_into(r, e.caption);
      case 1: return read_into(r, e.reply_to_msg);
      case 2: return read_into(r, e.reply_context);
      default: return read_into(r, e.forward_info);
    }
  });
  if (!done) return std::unexpected(done.error());
  return e;
}

base::json::Result<MediaRichExtras> MediaRichExtras::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) { return deserialize(r); });
}

}  // namespace kestrane::core
