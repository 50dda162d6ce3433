/*
 * Writes an event as one line of diagnostic text in which people's identifiers, message content
 * and file bytes are masked. write_redacted() puts down the variant name, then lets the event's
 * fields() call a RedactingWriter once per member. For each the writer decides, first by name and
 * then by type, whether to drop, mask, measure, flag, count or print it. The order of those rules
 * matters, since the first that matches wins, and finish() must come last to close the brace.
 */
#include "protocol_api/event/protocol_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/debug_text.h"
#include "base/optional_traits.h"
#include "core/presence_status.h"
#include "core/transport_error_code.h"
#include "protocol_api/event/file_data.h"
#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::protocol {
namespace {

// Names are matched whole, so a new field that holds an identifier needs its own entry here. The
// count is part of the type: more names than it states do not compile, and fewer leave empty
// entries at the end.
constexpr std::array<std::string_view, 22> kIdentifierFields = {
    "sender",      "recipient",        "peer_id",     "address",         "reply_to_msg", "sender_name", "accepted_by",
    "accepted_by_name", "rejected_by", "cancelled_by", "user_id",       "added_by",     "removed_by",  "created_by",
    "committer",   "changed_by",       "renamed_by",  "provider_peer_id", "conversation_id", "space_id", "doc_id",
    "refused_by",
};

// Lists and maps that print only their number of entries, under another name.
const std::map<std::string_view, std::string_view>& counted_fields() {
  // Built on the first call, which keeps it independent of the order in which static objects are
  // set up. A members list of three entries prints as members_count: 3.
  static const std::map<std::string_view, std::string_view> m = {
      {"members", "members_count"},
      {"groups", "groups_count"},
      {"claims", "claim_count"},
      {"message_ids", "message_count"},
      {"failed_members", "failed_count"},
      {"succeeded_members", "succeeded_count"},
      {"delivered", "delivered_count"},
      {"pushed", "pushed_count"},
      {"missed_reissued", "missed_reissued_count"},
      {"unknown_members", "unknown_count"},
      {"added", "added_count"},
      {"removed", "removed_count"},
      {"capabilities", "capabilities_count"},
  };
  return m;
}

bool is_identifier(std::string_view name) {
  return std::find(kIdentifierFields.begin(), kIdentifierFields.end(), name) != kIdentifierFields.end();
}

void debug_text(std::string& out, std::string_view s) { out += base::debug_quoted(s); }

// Shortest round-trip form; integral values keep a ".0" as the debug form does.
void debug_float(std::string& out, float f) {
  // Only NaN differs from itself; it is caught here because the formatter would spell it in lower
  // case.
  if (f != f) {
    out += "NaN";
    return;
  }
  std::string s = fmt::format("{}", f);
  // Drops the plus sign and the leading zeros of the exponent: 1e+20 becomes 1e20 and 1e-07
  // becomes 1e-7. The bound on the loop keeps at least one digit of the exponent.
  if (auto e = s.find('e'); e != std::string::npos) {
    if (e + 1 < s.size() && s[e + 1] == '+') s.erase(e + 1, 1);
    while (e + 2 < s.size() && (s[e + 1] == '0' || (s[e + 1] == '-' && s[e + 2] == '0'))) {
      s.erase(s[e + 1] == '-' ? e + 2 : e + 1, 1);
    }
  } else if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos) {
    s += ".0";
  }
  out += s;
}

// The array is indexed by the enumerator's value, so its order has to follow the enumeration. A
// value past its end prints Unknown instead of reading outside the array.
std::string_view transport_error_code_name(core::TransportErrorCode v) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "TransportUnavailable", "PeerUnreachable", "PeerDisconnected", "Timeout", "InternalError", "RetryExhausted"};
  const auto i = static_cast<std::size_t>(v);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

std::string_view presence_status_name(core::PresenceStatus v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Online", "Away", "Offline"};
  const auto i = static_cast<std::size_t>(v);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

// Field types that have a debug form of their own.
template <class T>
constexpr bool kPrintable = std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                            std::is_same_v<T, std::vector<std::string>> ||
                            std::is_same_v<T, std::vector<std::pair<std::string, float>>>;
// An optional is printable exactly when its content is, so an optional record is not.
template <class T>
constexpr bool kPrintable<std::optional<T>> = kPrintable<T>;

// The order of the branches matters: bool is also an integral type and would otherwise print as 0
// or 1, and the two core enumerations need their own name tables before the general enumeration
// branch.
template <class T>
void debug_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    debug_text(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    debug_float(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(v));
  } else if constexpr (std::is_same_v<T, core::TransportErrorCode>) {
    out += transport_error_code_name(v);
  } else if constexpr (std::is_same_v<T, core::PresenceStatus>) {
    out += presence_status_name(v);
  } else if constexpr (std::is_enum_v<T>) {
    out += variant_name(v);
  } else if constexpr (base::kIsOptional<T>) {
    if (v) {
      out += "Some(";
      debug_value(out, *v);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_text(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, float>>>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += '(';
      debug_text(out, v[i].first);
      out += ", ";
      debug_float(out, v[i].second);
      out += ')';
    }
    out += ']';
  } else {
    // The condition depends on T, so it fails only when a type that no branch above handles is
    // really used.
    static_assert(!sizeof(T), "no diagnostic form for this field type");
  }
}

class RedactingWriter {
 public:
  RedactingWriter(std::string& out, EventKind kind) : out_(out), kind_(kind) {}

  template <class T>
  void operator()(std::string_view name, const T& value) {
    // Omission and identifier masking come before any look at the type, so they cover optionals
    // and lists as well as strings.
    if (omitted(name)) return;
    if (is_identifier(name)) {
      field(name);
      out_ += "\"[REDACTED]\"";
      return;
    }
    if (name == "username") {
      field(name);
      out_ += "\"<redacted>\"";
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (name == "content" || name == "body") {
        field(name);
        out_ += fmt::format("[REDACTED {} bytes]", value.size());
        return;
      }
      if (name == "data") {
        field(name);
        out_ += fmt::format("[{} base64 chars]", value.size());
        return;
      }
    }
    if constexpr (std::is_same_v<T, event::FileData>) {
      field(name);
      // Reports the length of the base64 text without building it: a file of 9 bytes prints as [12
      // bytes base64].
      out_ += fmt::format("[{} bytes base64]", value.base64_size());
      return;
    }
    if constexpr (base::kIsOptional<T>) {
      // Shows only whether the field is set; an absent caption prints as caption: false.
      if (name == "forward_info" || name == "reply_context" || name == "caption") {
        field(name);
        out_ += value ? "true" : "false";
        return;
      }
      if (name == "key_package" || name == "initial_message") {
        field(name == "key_package" ? "has_key_package" : "has_initial_message");
        out_ += value ? "true" : "false";
        return;
      }
    }
    // Strings also have size() and are kept out, so that one under a counted name is not reduced
    // to its length.
    if constexpr (requires { value.size(); } && !std::is_same_v<T, std::string>) {
      // For this one event failed_members skips the counting and goes on to the print by type
      // below; elsewhere it becomes failed_count.
      const bool full_list = kind_ == EventKind::GroupEpochForkResolved && name == "failed_members";
      if (auto it = counted_fields().find(name); it != counted_fields().end() && !full_list) {
        field(it->second);
        out_ += fmt::format("{}", value.size());
        return;
      }
    }
    // Records, byte strings and maps never print their content: the rules
    // above count, flag or leave out every field of those types.
    if constexpr (kPrintable<T>) {
      field(name);
      debug_value(out_, value);
    }
  }

  // When every field was left out no brace was opened, so none is closed and the variant name
  // stands alone.
  void finish() { out_ += first_ ? "" : " }"; }

 private:
  bool omitted(std::string_view name) const {
    if (name == "media_metadata") return true;
    if (kind_ == EventKind::GroupRenamed && name == "old_name") return true;
    // Fields dropped for this event alone; message_id, for one, still prints for MessageReceived.
    if (kind_ == EventKind::GroupMessageReceived)
      return name == "timestamp" || name == "message_id" || name == "reply_to_msg" || name == "content_type";
    return false;
  }
  // Called only once a field is sure to be printed, with its value appended right after: the first
  // call opens the brace and later ones put a comma before the name.
  void field(std::string_view name) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
  }

  // A reference to the caller's string, which must outlive the writer.
  std::string& out_;
  EventKind kind_;
  bool first_ = true;
};

}  // namespace

void ProtocolEvent::write_redacted(std::string& out) const {
  out += event_variant_name(kind());
  RedactingWriter w(out, kind());
  // The writer goes in as an lvalue, so the calls for all the fields share one first_ flag, which
  // finish() reads afterwards.
  visit_event([&](const auto& e) { std::decay_t<decltype(e)>::fields(e, w); }, *this);
  w.finish();
}

}  // namespace kestrane::protocol
