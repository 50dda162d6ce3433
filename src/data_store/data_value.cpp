/*
 * Turns typed data values into JSON text and back, and checks the fields of an attachment. Reading
 * starts at from_value_json, which looks at the first token and hands the whole text to the object
 * reader or the array reader. Both look the kind up in one name table, take its member list from
 * members_of and fill a single DataValue through read_member. to_json writes the object form from
 * the same name table, so what it writes for a finite value follows the layout the object reader
 * expects. Reading does not apply the attachment limits; validate_attachment is a separate step.
 */
#include "data_store/data_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/json_reader.h"

namespace kestrane::data_store {
namespace {

namespace json = base::json;

// The position of a name is the numeric value of its DataValue::Kind and also the index of its
// variant alternative: kind_of casts the index to a Kind, and to_json looks up by v_.index().
// "text" is 4 in all three. Reordering one without the others would mislabel values.
constexpr std::array<std::string_view, 7> kKindNames = {"null", "bool", "int", "float", "text", "bytes",
                                                        "attachment"};
constexpr std::string_view kValueJsonPrefix = "value_json is not a data value: ";
constexpr std::string_view kValueJsonSuffix =
    "; expected {\"kind\":\"text\",\"value\":\"...\"} with kind one of null, bool, int, float, text, bytes, or "
    "{\"kind\":\"attachment\",\"hash\":\"...\",\"size\":N}";

// Wraps a problem in the fixed prefix and suffix. It must be applied once per error: callers that
// receive a string error pass it on as it is, since wrapping again would repeat both parts.
std::string conversion_error(std::string_view problem) {
  std::string out(kValueJsonPrefix);
  out += problem;
  out += kValueJsonSuffix;
  return out;
}

// T can't be deduced from the argument, so each caller names the value type of its own result.
template <class T>
std::expected<T, std::string> fail(const json::Error& e) {
  return std::unexpected(conversion_error(e.display()));
}

// Two layers of result: the outer one fails on a wrong type, the inner one is empty for a JSON
// null.
std::expected<std::optional<std::string>, std::string> read_optional_string(json::Reader& r) {
  auto is_null = r.consume_null();
  if (!is_null) return fail<std::optional<std::string>>(is_null.error());
  if (*is_null) return std::optional<std::string>{};
  auto s = r.read_string("a string or null");
  if (!s) return fail<std::optional<std::string>>(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Reads one member of the kind into the value being built.
std::expected<void, std::string> read_member(json::Reader& r, DataValue::Kind kind, std::string_view member,
                                             DataValue& out) {
  using K = DataValue::Kind;
  switch (kind) {
    case K::Null: return {};
    case K::Bool: {
      auto v = r.read_bool("a boolean");
      if (!v) return fail<void>(v.error());
      out = DataValue::boolean(*v);
      return {};
    }
    case K::Int: {
      auto v = r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                             "an i64 integer");
      if (!v) return fail<void>(v.error());
      out = DataValue::integer(*v);
      return {};
    }
    case K::Float: {
      auto v = r.read_double("a number");
      if (!v) return fail<void>(v.error());
      // An infinite or NaN value is refused here because append_json_double would write it as
      // null, losing the number.
      if (!std::isfinite(*v)) return std::unexpected(conversion_error("number out of range for a float"));
      out = DataValue::real(*v);
      return {};
    }
    case K::Text: {
      auto v = r.read_string("a string");
      if (!v) return fail<void>(v.error());
      out = DataValue::text(std::move(*v));
      return {};
    }
    case K::Bytes: {
      if (auto b = r.begin_array("an array of bytes"); !b) return fail<void>(b.error());
      base::Bytes bytes;
      for (;;) {
        auto more = r.next_element();
        if (!more) return fail<void>(more.error());
        if (!*more) break;
        // The limit of 255 makes the narrowing cast below lossless. An empty array gives an empty
        // byte string.
        auto byte = r.read_unsigned(255, "an integer from 0 to 255");
        if (!byte) return fail<void>(byte.error());
        bytes.push_back(static_cast<std::uint8_t>(*byte));
      }
      out = DataValue::bytes(std::move(bytes));
      return {};
    }
    case K::Attachment: {
      // Other kinds replace the whole value, but an attachment arrives member by member and is
      // filled in place. The value must therefore already hold a DataAttachment, which empty_of
      // arranges; otherwise std::get throws.
      auto& a = std::get<DataAttachment>(out.payload());
      if (member == "hash") {
        auto v = r.read_string("a string");
        if (!v) return fail<void>(v.error());
        a.hash = std::move(*v);
      } else if (member == "size") {
        auto v = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "a u64 integer");
        if (!v) return fail<void>(v.error());
        a.size = *v;
      } else {
        // Reached for "name" and "mime". Whatever isn't "name" lands in mime, so callers may pass
        // only names taken from members_of.
        auto v = read_optional_string(r);
        if (!v) return std::unexpected(v.error());
        (member == "name" ? a.name : a.mime) = std::move(*v);
      }
      return {};
    }
  }
  return {};
}

// The order is part of the format: the array form reads members by position. The object form uses
// the same positions to index its seen flags, which have room for four. The arrays are static, so
// the returned span stays valid.
std::span<const std::string_view> members_of(DataValue::Kind kind) {
  static constexpr std::array<std::string_view, 1> kValue = {"value"};
  static constexpr std::array<std::string_view, 4> kAttachment = {"hash", "size", "name", "mime"};
  if (kind == DataValue::Kind::Null) return {};
  if (kind == DataValue::Kind::Attachment) return kAttachment;
  return kValue;
}

// Applies to the object form, where name and mime may be left out. The array form needs every
// member present, with null standing for an absent name or mime.
bool is_required(DataValue::Kind kind, std::string_view member) {
  return kind != DataValue::Kind::Attachment || member == "hash" || member == "size";
}

// For kinds with a value member the null is a placeholder that read_member overwrites; for the
// null kind it is already the final result.
DataValue empty_of(DataValue::Kind kind) {
  return kind == DataValue::Kind::Attachment ? DataValue::attachment({}) : DataValue::null();
}

std::expected<DataValue::Kind, std::string> kind_of(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<DataValue::Kind>(i);
  return std::unexpected(conversion_error(json::Error::unknown_variant(text, kKindNames).display()));
}

// Reads the text twice. With {"value":5,"kind":"int"} the first pass skips the 5 and finds the
// kind, and the second pass can then read the 5 as an integer.
std::expected<DataValue, std::string> read_object_form(std::string_view text) {
  // The kind may come after the members it governs: find it first.
  std::optional<std::string> kind_text;
  {
    json::Reader r(text);
    if (auto b = r.begin_object("an object"); !b) return fail<DataValue>(b.error());
    for (;;) {
      auto key = r.next_key();
      if (!key) return fail<DataValue>(key.error());
      if (!*key) break;
      if (**key == "kind") {
        if (kind_text) return std::unexpected(conversion_error(json::Error::duplicate_field("kind").display()));
        auto s = r.read_string("a string");
        if (!s) return fail<DataValue>(s.error());
        kind_text = std::move(*s);
      } else if (auto sk = r.skip(); !sk) {
        return fail<DataValue>(sk.error());
      }
    }
    if (auto f = r.finish(); !f) return fail<DataValue>(f.error());
  }
  if (!kind_text) return std::unexpected(conversion_error(json::Error::missing_field("kind").display()));
  auto kind = kind_of(*kind_text);
  if (!kind) return std::unexpected(kind.error());
  const auto members = members_of(*kind);
  std::array<bool, 4> seen{};
  DataValue out = empty_of(*kind);
  // The result of begin_object is dropped because the first pass has already read this same text
  // through to its end.
  json::Reader r(text);
  (void)r.begin_object("an object");
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail<DataValue>(key.error());
    if (!*key) break;
    const std::string member(**key);
    // An index equal to the member count means "not a member of this kind". Such keys, "kind"
    // among them, are skipped, so {"kind":"null","value":3} reads as null.
    std::size_t at = members.size();
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i] == member) at = i;
    if (at == members.size()) {
      if (auto sk = r.skip(); !sk) return fail<DataValue>(sk.error());
      continue;
    }
    // Without this check a repeated member would silently replace the earlier one.
    if (seen[at]) return std::unexpected(conversion_error(json::Error::duplicate_field(member).display()));
    seen[at] = true;
    if (auto m = read_member(r, *kind, member, out); !m) return std::unexpected(m.error());
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!seen[i] && is_required(*kind, members[i]))
      return std::unexpected(conversion_error(json::Error::missing_field(members[i]).display()));
  return out;
}

// The positional form: the kind first, then its members in members_of order, as in ["int",5] or
// ["null"].
std::expected<DataValue, std::string> read_array_form(std::string_view text) {
  json::Reader r(text);
  if (auto b = r.begin_array("an array"); !b) return fail<DataValue>(b.error());
  auto first = r.next_element();
  if (!first) return fail<DataValue>(first.error());
  if (!*first) return std::unexpected(conversion_error(json::Error::missing_field("kind").display()));
  auto kind_text = r.read_string("a string");
  if (!kind_text) return fail<DataValue>(kind_text.error());
  auto kind = kind_of(*kind_text);
  if (!kind) return std::unexpected(kind.error());
  const auto members = members_of(*kind);
  DataValue out = empty_of(*kind);
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto more = r.next_element();
    if (!more) return fail<DataValue>(more.error());
    // i + 1 counts the elements found, the kind included: an attachment array that ends after its
    // hash fails at i = 1 and reports length 2.
    if (!*more) return std::unexpected(conversion_error(json::Error::invalid_length(i + 1, "all members of the kind")
                                                            .display()));
    if (auto m = read_member(r, *kind, members[i], out); !m) return std::unexpected(m.error());
  }
  auto extra = r.next_element();
  if (!extra) return fail<DataValue>(extra.error());
  // The reported length is the kind, the members and the one extra element, so ["int",5,6] gives
  // 3. Elements beyond that aren't counted.
  if (*extra)
    return std::unexpected(conversion_error(json::Error::invalid_length(members.size() + 2, "all members of the kind")
                                                .display()));
  if (auto f = r.finish(); !f) return fail<DataValue>(f.error());
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test; the
    // cast keeps them out, so UTF-8 sequences are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Takes the shortest digits that read back as the same double and lays them out itself. The text
// of a finite value has a decimal point or an exponent, so it never looks like a plain integer.
void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // -0.0 also compares equal to 0, so the sign has to be read from the sign bit. same_as tells the
  // two zeros apart.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest scientific form of a double takes at most 24 characters, so the conversion can't
  // run out of room.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string digits;
  std::size_t i = 0;
  bool negative = false;
  if (sci[0] == '-') {
    negative = true;
    i = 1;
  }
  // Collects the digits without the point and stops at the 'e': -1.2345e+02 leaves "12345", with
  // the sign kept in negative.
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = 0;
  // std::from_chars accepts a minus but not a plus, so a plus is stepped over first.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out += '-';
  const double mag = std::fabs(v);
  // Within these bounds exp runs from -5 to 15, which limits the zeros added: 1e-5 is written
  // 0.00001, while 1e16 goes to the exponent form.
  if (mag >= 1e-5 && mag < 1e16) {
    if (exp >= 0) {
      // 1500 has digits "15" and exp 3, so two zeros are added for 1500.0. 123.45 has exp 2, so
      // its digits split after the third.
      const auto int_digits = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_digits);
        out += '.';
        out += digits.substr(int_digits);
      }
    } else {
      out += "0.";
      // 0.00012 has digits "12" and exp -4, which puts three zeros after the point.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // Exponent form without a plus sign or padding: 1e+20 becomes 1e20, and 1.5e-07 becomes 1.5e-7.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exp);
}

std::expected<DataValue, std::string> DataValue::from_value_json(std::string_view json_text) {
  // The probe only chooses the form; the chosen reader starts again from the beginning of the
  // text.
  json::Reader probe(json_text);
  auto kind = probe.peek();
  if (!kind) return fail<DataValue>(kind.error());
  if (*kind == json::ValueKind::Object) return read_object_form(json_text);
  if (*kind == json::ValueKind::Array) return read_array_form(json_text);
  return fail<DataValue>(probe.invalid_type("an object or an array"));
}

std::string DataValue::to_json() const {
  std::string out = "{\"kind\":";
  append_json_string(out, kKindNames[v_.index()]);
  switch (kind()) {
    case Kind::Null: break;
    case Kind::Bool: out += std::get<bool>(v_) ? ",\"value\":true" : ",\"value\":false"; break;
    case Kind::Int: out += ",\"value\":" + std::to_string(std::get<std::int64_t>(v_)); break;
    case Kind::Float:
      out += ",\"value\":";
      append_json_double(out, std::get<double>(v_));
      break;
    case Kind::Text:
      out += ",\"value\":";
      append_json_string(out, std::get<std::string>(v_));
      break;
    case Kind::Bytes: {
      out += ",\"value\":[";
      bool first = true;
      for (std::uint8_t b : std::get<base::Bytes>(v_)) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case Kind::Attachment: {
      const auto& a = std::get<DataAttachment>(v_);
      out += ",\"hash\":";
      append_json_string(out, a.hash);
      out += ",\"size\":" + std::to_string(a.size);
      // An absent name or mime is left out rather than written as null, which the object reader
      // accepts because neither is required.
      if (a.name) {
        out += ",\"name\":";
        append_json_string(out, *a.name);
      }
      if (a.mime) {
        out += ",\"mime\":";
        append_json_string(out, *a.mime);
      }
      break;
    }
  }
  out += '}';
  return out;
}

// Floats are compared by their bits: a NaN equals a NaN with the same bits, and 0.0 differs from
// -0.0, where == would say the opposite in both cases.
bool DataValue::same_as(const DataValue& other) const {
  if (kind() != other.kind()) return false;
  if (kind() == Kind::Float) {
    const double a = std::get<double>(v_);
    const double b = std::get<double>(other.v_);
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  return v_ == other.v_;
}

// Uppercase digits are refused, so a given hash has only one accepted spelling.
std::expected<void, DataError> validate_attachment_hash(std::string_view hash) {
  if (hash.size() != 64) return std::unexpected(DataError::invalid_attachment("hash must be exactly 64 characters"));
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::unexpected(DataError::invalid_attachment("hash must be lowercase hex"));
  return {};
}

// Reports the first failure, in the order hash, size, name, mime. The maximums are inclusive,
// lengths count bytes, and an absent name or mime passes, as does an empty one.
std::expected<void, DataError> validate_attachment(std::string_view hash, std::uint64_t size,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& mime) {
  if (auto h = validate_attachment_hash(hash); !h) return h;
  if (size == 0) return std::unexpected(DataError::invalid_attachment("size must not be zero"));
  if (size > MAX_ATTACHMENT_SIZE)
    return std::unexpected(DataError::invalid_attachment("size is larger than MAX_ATTACHMENT_SIZE"));
  if (name && name->size() > MAX_ATTACHMENT_NAME_LEN)
    return std::unexpected(DataError::invalid_attachment("name is longer than MAX_ATTACHMENT_NAME_LEN"));
  if (mime && mime->size() > MAX_ATTACHMENT_MIME_LEN)
    return std::unexpected(DataError::invalid_attachment("mime is longer than MAX_ATTACHMENT_MIME_LEN"));
  return {};
}

}  // namespace kestrane::data_store
