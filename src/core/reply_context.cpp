/*
 * Turns the quote above a reply into a JSON object and back. Writing names the members directly,
 * while reading goes through a field table whose positions pick the local that receives each
 * value, so the record is built only after the whole read has succeeded.
 */
#include "core/reply_context.h"

namespace kestrane::core {
namespace {

using base::json::Presence;
// The position of an entry is the index that the switch in deserialize receives, and the last one
// falls to its default case. Moving an entry without its case would put a value in the wrong
// member.
constexpr base::json::Field kReplyContextFields[] = {{"sender"},
                                         {"text"},
                                         {"timestamp", Presence::Defaulted},
                                         {"reply_media_label", Presence::Defaulted},
                                         {"reply_content_type", Presence::Defaulted}};
constexpr base::json::RecordLayout kReplyContextLayout{"struct ReplyContext", kReplyContextFields};

}  // namespace

void ReplyContext::serialize(base::json::Writer& w) const {
  using base::json::write_member;
  using base::json::write_member_if;
  w.begin_object();
  write_member(w, "sender", sender);
  write_member(w, "text", text);
  write_member_if(w, "timestamp", timestamp);
  write_member_if(w, "reply_media_label", reply_media_label);
  write_member_if(w, "reply_content_type", reply_content_type);
  w.end_object();
}

base::json::Result<ReplyContext> ReplyContext::deserialize(base::json::Reader& r) {
  using base::json::read_into;
  // Held as an optional because there is no UserId to start from; the dereference at the end
  // relies on a successful read having filled it.
  std::optional<UserId> sender;
  std::string text;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> label, type;
  auto done = base::json::read_record(r, kReplyContextLayout, [&](std::size_t i) -> base::json::Result<void> {
    switch (i) {
      case 0: return base::json::read_required(r, sender);
      case 1: return read_into(r, text);
      case 2: return read_into(r, timestamp);
      case 3: return read_into(r, label);
      default: return read_into(r, type);
    }
  });
  if (!done) return std::unexpected(done.error());
  return ReplyContext{std::move(*sender), std::move(text), timestamp, std::move(label), std::move(type)};
}

base::json::Result<ReplyContext> ReplyContext::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) { return deserialize(r); });
}

}  // namespace kestrane::core
