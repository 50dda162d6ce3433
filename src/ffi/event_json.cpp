#include "ffi/event_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/memory_release.h"
#include "base/optional_traits.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::ffi {
namespace {

using protocol::EventKind;

// The optional members written as null when absent; every other optional
// member is left out when absent.
constexpr std::array<std::pair<EventKind, std::string_view>, 8> kNullWhenAbsent{{
    {EventKind::TransportSwitched, "from"},
    {EventKind::RelayPromoted, "battery_level"},
    {EventKind::NeighborDiscovered, "rssi"},
    {EventKind::MessageDeferred, "next_retry_at"},
    {EventKind::GroupEpochForkDetected, "local_epoch"},
    {EventKind::GroupRenamed, "old_name"},
    {EventKind::DorsTransportSelected, "from"},
    {EventKind::DorsTransportSwitched, "from"},
}};

// A linear scan is enough for eight pairs. Kind and member must both match: "from" is written as
// null for TransportSwitched but is left out for a kind that is not in the table.
bool null_when_absent(EventKind kind, std::string_view member) {
  for (const auto& [k, m] : kNullWhenAbsent)
    if (k == kind && m == member) return true;
  return false;
}

template <class T>
concept ProtocolTextEnum = requires(T v) {
  { protocol::json_text(v) } -> std::convertible_to<std::string_view>;
};

template <class W>
class MemberWriter {
 public:
  MemberWriter(W& w, EventKind kind) : w_(w), kind_(kind) {}

  template <class T>
  void operator()(base::json::MemberName name, const T& value) {
    if constexpr (base::kIsOptional<T>) {
      // A present optional calls this operator again with the inner value, so it is written
      // exactly like a member that is not optional.
      if (value) {
        (*this)(name, *value);
      } else if (null_when_absent(kind_, name.text())) {
        w_.member_name(name);
        w_.null();
      }
    } else {
      w_.member_name(name);
      value_of(value);
    }
  }

 private:
  void value_of(const std::string& s) { w_.string(s); }
  // A received file's base64, written once, straight into the text.
  void value_of(const protocol::event::FileData& data) {
    w_.string_in_place(data.base64_size(), [&](char* out) { data.write_base64(out); });
  }
  void value_of(bool b) { w_.boolean(b); }
  void value_of(float f) { w_.raw(format_f32(f)); }
  void value_of(const base::Bytes& bytes) {
    w_.begin_array();
    for (std::uint8_t b : bytes) w_.unsigned_int(b);
    w_.end_array();
  }
  void value_of(const std::map<std::string, std::string>& members) {
    w_.begin_object();
    for (const auto& [k, v] : members) {
      w_.key(k);
      w_.string(v);
    }
    w_.end_object();
  }
  void value_of(const std::pair<std::string, float>& score) {
    w_.begin_array();
    w_.string(score.first);
    w_.raw(format_f32(score.second));
    w_.end_array();
  }
  void value_of(const protocol::GroupInfoMemberPayload& m) {
    w_.begin_object();
    member("user_id", m.user_id);
    member("role", m.role);
    member("joined_at", m.joined_at);
    w_.end_object();
  }
  void value_of(const protocol::UserGroupSummaryPayload& g) {
    w_.begin_object();
    member("group_id", g.group_id);
    member("name", g.name);
    member("created_at", g.created_at);
    w_.end_object();
  }
  void value_of(const protocol::UsernameClaim& c) {
    w_.begin_object();
    member("address", c.address);
    member("public_key", c.public_key);
    w_.key("issued_at_ms");
    w_.signed_int(c.issued_at_ms);
    w_.end_object();
  }
  template <class T>
  void value_of(const std::vector<T>& items) {
    w_.begin_array();
    for (const auto& item : items) value_of(item);
    w_.end_array();
  }
  template <class T>
    requires std::is_integral_v<T>
  void value_of(T v) {
    if constexpr (std::is_signed_v<T>)
      w_.signed_int(v);
    else
      w_.unsigned_int(v);
  }
  template <class T>
    requires ProtocolTextEnum<T>
  void value_of(T v) {
    w_.string(protocol::json_text(v));
  }
  template <class T>
    requires base::json::HasEnumNames<T>
  void value_of(T v) {
    w_.string(base::json::enum_name(v));
  }
  // The message model's records (forwarding record, reply quote, media
  // metadata) in the message model's own form.
  template <class T>
    requires requires(const T& t, base::json::Writer& w) { t.serialize(w); }
  void value_of(const T& record) {
    if constexpr (std::is_same_v<W, base::json::Writer>) {
      record.serialize(w_);
    } else {
      // The records write themselves as text; they are small beside the content.
      std::string text;
      base::json::Writer w(text);
      record.serialize(w);
      w_.raw(text);
    }
  }
  void member(base::json::MemberName name, const std::string& v) {
    w_.member_name(name);
    w_.string(v);
  }

  W& w_;
  EventKind kind_;
};

template <class Out>
void write_event(const protocol::ProtocolEvent& event, Out& out) {
  base::json::BasicWriter<Out> w(out);
  w.begin_object();
  w.member_name("type");
  w.string(event.json_type());
  protocol::visit_event(
      [&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        // The writer type is deduced from w. The kind comes from the event itself, so the null
        // table is matched against the event being written.
        MemberWriter members(w, event.kind());
        E::fields(e, members);
      },
      event);
  w.end_object();
}

std::size_t room_for(const protocol::ProtocolEvent& event) {
  // A received file's text is written once into room made for it.
  const auto* file = event.get<protocol::event::FileReceived>();
  return file ? file->file_data.base64_size() + 1024 : 512;
}

}  // namespace

std::string format_f32(float v) {
  // JSON has no NaN or infinity, so this must come before to_chars, which would spell them as
  // words.
  if (!std::isfinite(v)) return "null";
  std::array<char, 32> buf{};
  // Without a precision argument, to_chars gives the shortest form that round-trips, and 32
  // characters are ample for a float. It writes no terminator, so the string is cut at end.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string s(buf.data(), ec == std::errc() ? end : buf.data());
  // Marks integral values as fractions: 1 becomes "1.0" and -0 becomes "-0.0", while "0.5" and
  // "1e+20" stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void serialize_event_json(const protocol::ProtocolEvent& event, std::string& out) { write_event(event, out); }

std::string event_to_json(const protocol::ProtocolEvent& event) {
  std::string out;
  out.reserve(room_for(event));
  write_event(event, out);
  return out;
}

// A text this large (a received file's) is made fresh from the system, so
// what the process freed before it is handed back first rather than kept
// resident beside it.
constexpr std::size_t kReleaseBeforeBytes = 1024 * 1024;

HostText event_to_host_text(const protocol::ProtocolEvent& event) {
  const std::size_t room = room_for(event);
  if (room >= kReleaseBeforeBytes) base::release_freed_memory();
  base::MallocText out(HostText::kHead + room);
  out.resize(HostText::kHead);
  write_event(event, out);
  return HostText(std::move(out));
}

}  // namespace kestrane::ffi
