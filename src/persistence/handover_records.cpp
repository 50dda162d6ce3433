#include "persistence/handover_records.h"

#include "base/json_record.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

constexpr json::Field kReceivedHandoverFields[] = {
    {"version"}, {"message", json::Presence::Optional}, {"transport"}, {"encrypted"}};
constexpr json::RecordLayout kReceivedHandoverLayout{"struct ReceivedHandoverRecord", kReceivedHandoverFields};

constexpr json::Field kGroupHandoverFields[] = {{"version"}, {"event", json::Presence::Optional}};
constexpr json::RecordLayout kGroupHandoverLayout{"struct GroupHandoverRecord", kGroupHandoverFields};

// The event's members in the order its field list gives them.
constexpr json::Field kGroupHandoverEventFields[] = {
    {"group_id"},     {"sender"},
    {"content"},      {"timestamp"},
    {"message_id"},   {"reply_to_msg", json::Presence::Optional},
    {"forward_info", json::Presence::Optional}, {"media_metadata", json::Presence::Optional},
    {"content_type", json::Presence::Optional}};
constexpr json::RecordLayout kGroupHandoverEventLayout{"struct GroupMessageReceived", kGroupHandoverEventFields};

using GroupReceivedEvent = protocol::event::GroupMessageReceived;

void write_group_handover_event(json::Writer& w, const GroupReceivedEvent& e) {
  w.begin_object();
  GroupReceivedEvent::fields(e, [&](std::string_view name, const auto& value) {
    json::write_member(w, json::MemberName(name), value);
  });
  w.end_object();
}

json::Result<GroupReceivedEvent> read_group_handover_event(json::Reader& r) {
  GroupReceivedEvent out;
  auto done = json::read_record(r, kGroupHandoverEventLayout, [&](std::size_t i) -> json::Result<void> {
    std::size_t at = 0;
    json::Result<void> read;
    GroupReceivedEvent::fields(out, [&](std::string_view, auto& value) {
      if (at++ == i) read = json::read_into(r, value);
    });
    return read;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

constexpr json::Field kOutcomeHandoverFields[] = {{"version"},   {"delivered"}, {"latency_ms"}, {"hop_count"},
                                                  {"transport"}, {"reason"},    {"retry_count"}};
constexpr json::RecordLayout kOutcomeHandoverLayout{"struct OutcomeHandoverRecord", kOutcomeHandoverFields};

}  // namespace

std::string ReceivedHandoverRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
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
          auto m = core::read_stored_message(r);
          if (!m) return std::unexpected(m.error());
          out.message.emplace(std::move(*m));
          return {};
        }
        case 2: return json::read_into(r, out.transport);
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
    write_group_handover_event(w, *event);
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
        default: {
          auto e = read_group_handover_event(r);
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

std::string OutcomeHandoverRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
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
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

}  // namespace kestrane::persistence
