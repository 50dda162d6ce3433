/*
 * Turns the handover records for received messages, group messages, files, media outcomes and
 * delivery outcomes into JSON text and back. For each record there is a layout table, a to_json
 * that writes the members by name, and a from_json whose lambda gets a member's position in the
 * table and reads the value into the matching field. The nested group and file events go through
 * two shared templates driven by the event's own field list. A new record member therefore has to
 * be added to the table, the writer and the reader's cases in step. A failed read returns its
 * error, never a partly filled record.
 */
#include "persistence/handover_records.h"

#include "base/json_record.h"

#include <fmt/format.h>

namespace kestrane::persistence {
namespace {

namespace json = base::json;

// Positions here are the case numbers in from_json: version 0, message 1, transport 2, encrypted
// 3. The message is optional because to_json leaves its key out when there is none.
constexpr json::Field kReceivedHandoverFields[] = {
    {"version"}, {"message", json::Presence::Optional}, {"transport"}, {"encrypted"}};
constexpr json::RecordLayout kReceivedHandoverLayout{"struct ReceivedHandoverRecord", kReceivedHandoverFields};

constexpr json::Field kGroupHandoverFields[] = {{"version"}, {"event", json::Presence::Optional}};
constexpr json::RecordLayout kGroupHandoverLayout{"struct GroupHandoverRecord", kGroupHandoverFields};

// An event's members in the order its field list gives them.
template <class Event>
void write_handover_event(json::Writer& w, const Event& e) {
  w.begin_object();
  // The event's field list calls the lambda with the name and value of its members, so the names
  // written come from the event type, while the reader takes them from a layout table. The two
  // must agree or a written event will not read back.
  Event::fields(e, [&](std::string_view name, const auto& value) {
    json::write_member(w, json::MemberName(name), value);
  });
  w.end_object();
}

// `layout` names the event's members in the order of its field list.
template <class Event>
json::Result<Event> read_handover_event(json::Reader& r, const json::RecordLayout& layout) {
  Event out;
  // For a member at index i, the whole field list is walked and only the value at that position is
  // read. In a group event timestamp is index 3: the visits at 0, 1 and 2 only advance the
  // counter, the one at 3 reads, and the later ones do nothing.
  auto done = json::read_record(r, layout, [&](std::size_t i) -> json::Result<void> {
    std::size_t at = 0;
    // Starts out as success, and stays so if no position matches i. A layout longer than the
    // event's field list would thus leave a value unread without an error from here.
    json::Result<void> read;
    Event::fields(out, [&](std::string_view, auto& value) {
      // The counter has to advance on every visit, matching or not, since it is the only link
      // between a layout position and a member.
      if (at++ == i) read = json::read_into(r, value);
    });
    return read;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Matched to the event by position, not by name: two members of the same type swapped here would
// be read into each other with no type error.
constexpr json::Field kGroupHandoverEventFields[] = {
    {"group_id"},     {"sender"},
    {"content"},      {"timestamp"},
    {"message_id"},   {"reply_to_msg", json::Presence::Optional},
    {"forward_info", json::Presence::Optional}, {"media_metadata", json::Presence::Optional},
    {"content_type", json::Presence::Optional}};
constexpr json::RecordLayout kGroupHandoverEventLayout{"struct GroupMessageReceived", kGroupHandoverEventFields};

using GroupReceivedEvent = protocol::event::GroupMessageReceived;
using FileReceivedEvent = protocol::event::FileReceived;

// The event is index 6 and falls to the default case of from_json. The six members before it have
// cases of their own.
constexpr json::Field kFileHandoverFields[] = {{"version"},    {"sender"}, {"file_id"},
                                               {"file_checksum"}, {"kept_at_ms"}, {"pieces"},
                                               {"event", json::Presence::Optional}};
constexpr json::RecordLayout kFileHandoverLayout{"struct FileHandoverRecord", kFileHandoverFields};

// Thirteen members, index 0 to 12, in the order of the event's own field list; timestamp, for
// example, is index 7.
constexpr json::Field kFileHandoverEventFields[] = {
    {"file_id"},
    {"file_name"},
    {"file_size"},
    {"sender"},
    {"content_type"},
    {"media_metadata", json::Presence::Optional},
    {"file_data"},
    {"timestamp", json::Presence::Optional},
    {"caption", json::Presence::Optional},
    {"reply_to_msg", json::Presence::Optional},
    {"reply_context", json::Presence::Optional},
    {"forward_info", json::Presence::Optional},
    {"app_id", json::Presence::Optional}};
constexpr json::RecordLayout kFileHandoverEventLayout{"struct FileReceived", kFileHandoverEventFields};

constexpr json::Field kMediaOutcomeHandoverFields[] = {
    {"version"}, {"sent"}, {"content_type"}, {"recipient"}, {"reason"}};
constexpr json::RecordLayout kMediaOutcomeHandoverLayout{"struct MediaOutcomeHandoverRecord",
                                                         kMediaOutcomeHandoverFields};

// Seven members, index 0 to 6; retry_count, the last, is read by the default case.
constexpr json::Field kOutcomeHandoverFields[] = {{"version"},   {"delivered"}, {"latency_ms"}, {"hop_count"},
                                                  {"transport"}, {"reason"},    {"retry_count"}};
constexpr json::RecordLayout kOutcomeHandoverLayout{"struct OutcomeHandoverRecord", kOutcomeHandoverFields};

}  // namespace

std::string ReceivedHandoverRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
  // An absent message is left out altogether rather than written as null, and reading such text
  // leaves the field empty.
  if (message) {
    w.key("message");
    message->serialize(w);
  }
  json::write_member(w, "transport", transport);
  json::write_member(w, "encrypted", encrypted);
  w.end_object();
  return out;
}

json::Result<ReceivedHandoverRecord> ReceivedHandoverRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<ReceivedHandoverRecord> {
    ReceivedHandoverRecord out;
    auto done = json::read_record(r, kReceivedHandoverLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        case 1: {
          // The message is read from the same reader, in place within the record. Its error is
          // passed on as the record's error.
          auto m = core::read_stored_message(r);
          if (!m) return std::unexpected(m.error());
          out.message.emplace(std::move(*m));
          return {};
        }
        case 2: return json::read_into(r, out.transport);
        // Stands for index 3. A member added to the table without a case of its own would also
        // land here and be read into encrypted.
        default: return json::read_into(r, out.encrypted);
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

std::string GroupHandoverRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
  if (event) {
    w.key("event");
    write_handover_event(w, *event);
  }
  w.end_object();
  return out;
}

json::Result<GroupHandoverRecord> GroupHandoverRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<GroupHandoverRecord> {
    GroupHandoverRecord out;
    auto done = json::read_record(r, kGroupHandoverLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        // Index 1, the event. It is built completely before being moved into the record, so the
        // optional is filled only after a successful read.
        default: {
          auto e = read_handover_event<GroupReceivedEvent>(r, kGroupHandoverEventLayout);
          if (!e) return std::unexpected(e.error());
          out.event.emplace(std::move(*e));
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

std::string FileHandoverRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
  json::write_member(w, "sender", sender);
  json::write_member(w, "file_id", file_id);
  json::write_member(w, "file_checksum", file_checksum);
  json::write_member(w, "kept_at_ms", kept_at_ms);
  json::write_member(w, "pieces", pieces);
  // The sender and file_id above are also members of the event. Having them at the top level means
  // that a record without an event still names its file.
  if (event) {
    w.key("event");
    write_handover_event(w, *event);
  }
  w.end_object();
  return out;
}

json::Result<FileHandoverRecord> FileHandoverRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<FileHandoverRecord> {
    FileHandoverRecord out;
    auto done = json::read_record(r, kFileHandoverLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        case 1: return json::read_into(r, out.sender);
        case 2: return json::read_into(r, out.file_id);
        case 3: return json::read_into(r, out.file_checksum);
        case 4: return json::read_into(r, out.kept_at_ms);
        case 5: return json::read_into(r, out.pieces);
        default: {
          auto e = read_handover_event<FileReceivedEvent>(r, kFileHandoverEventLayout);
          if (!e) return std::unexpected(e.error());
          out.event.emplace(std::move(*e));
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

// Key "abc" with n 2 gives "abc/2". The number is not padded, so in text order "abc/10" comes
// before "abc/2"; pieces have to be ordered by number, not by key.
std::string file_piece_key(std::string_view key, std::uint32_t n) { return fmt::format("{}/{}", key, n); }

std::string MediaOutcomeHandoverRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
  json::write_member(w, "sent", sent);
  json::write_member(w, "content_type", content_type);
  json::write_member(w, "recipient", recipient);
  json::write_member(w, "reason", reason);
  w.end_object();
  return out;
}

json::Result<MediaOutcomeHandoverRecord> MediaOutcomeHandoverRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<MediaOutcomeHandoverRecord> {
    MediaOutcomeHandoverRecord out;
    // The cases follow kMediaOutcomeHandoverFields: sent is index 1 and reason, index 4, takes the
    // default.
    auto done = json::read_record(r, kMediaOutcomeHandoverLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        case 1: return json::read_into(r, out.sent);
        case 2: return json::read_into(r, out.content_type);
        case 3: return json::read_into(r, out.recipient);
        default: return json::read_into(r, out.reason);
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

std::string OutcomeHandoverRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
  // All seven members are written whatever delivered says, so the text has the same shape for a
  // success and a failure, and the layout needs no optional fields.
  json::write_member(w, "delivered", delivered);
  json::write_member(w, "latency_ms", latency_ms);
  json::write_member(w, "hop_count", hop_count);
  json::write_member(w, "transport", transport);
  json::write_member(w, "reason", reason);
  json::write_member(w, "retry_count", retry_count);
  w.end_object();
  return out;
}

json::Result<OutcomeHandoverRecord> OutcomeHandoverRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<OutcomeHandoverRecord> {
    OutcomeHandoverRecord out;
    auto done = json::read_record(r, kOutcomeHandoverLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        case 1: return json::read_into(r, out.delivered);
        case 2: return json::read_into(r, out.latency_ms);
        case 3: return json::read_into(r, out.hop_count);
        case 4: return json::read_into(r, out.transport);
        case 5: return json::read_into(r, out.reason);
        default: return json::read_into(r, out.retry_count);
      }
    });
    // Checked before out is returned, because the lambda may already have filled some members when
    // a later one fails.
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

}  // namespace kestrane::persistence
