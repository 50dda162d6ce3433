#pragma once

// JSON forms of base value types shared by many records:
//   Uuid        — written as 36 lower-case hyphenated characters; read from any
//                 of its four text forms; a bad text is refused with
//                 "UUID parsing failed: " and the parser's reason.
//   UtcDateTime — RFC 3339 text.

#include "base/json_record.h"
#include "base/rfc3339.h"
#include "base/uuid.h"

namespace kestrane::base::json {

inline constexpr std::string_view kUuidParsingFailed = "UUID parsing failed: ";

template <>
struct Codec<Uuid> {
  static Result<Uuid> read(Reader& r) {
    auto text = r.read_string_view("a UUID string");
    if (!text) return std::unexpected(text.error());
    auto u = Uuid::parse(*text);
    if (!u) return std::unexpected(Error::custom(std::string(kUuidParsingFailed) + u.error()));
    return *u;
  }
  static void write(Writer& w, const Uuid& u) {
    char text[Uuid::kTextLength];
    u.write_text(text);
    w.string(std::string_view(text, sizeof text));
  }
};

template <>
struct Codec<UtcDateTime> {
  static Result<UtcDateTime> read(Reader& r) {
    auto text = r.read_string("an RFC 3339 formatted date and time string");
    if (!text) return std::unexpected(text.error());
    auto t = UtcDateTime::parse_rfc3339(*text);
    if (!t) return std::unexpected(Error::custom(t.error()));
    return *t;
  }
  static void write(Writer& w, const UtcDateTime& t) { w.string(t.to_rfc3339()); }
};

}  // namespace kestrane::base::json
