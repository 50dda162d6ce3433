#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#include "base/utf8.h"

namespace kestrane::base::json {

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_element_.push_back(false);
}

void Writer::end_object() {
  out_ += '}';
  has_element_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_element_.push_back(false);
}

void Writer::end_array() {
  out_ += ']';
  has_element_.pop_back();
}

void Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::unsigned_int(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

namespace {

// Each byte's decimal text and its comma, four characters wide, and the
// length used: a byte is written without a branch on its value.
struct JsonWriterByteText {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr JsonWriterByteText() {
    for (unsigned v = 0; v < 256; ++v) {
      std::size_t n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      text[v][n++] = ',';
      length[v] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr JsonWriterByteText kJsonWriterByteText;

}  // namespace

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
  before_value();
  // Written in place: at most three digits and a comma a byte, and the brackets.
  const std::size_t at = out_.size();
  out_.resize(at + 2 + bytes.size() * 4);
  char* p = out_.data() + at;
  *p++ = '[';
  for (const std::uint8_t v : bytes) {
    std::memcpy(p, kJsonWriterByteText.text[v].data(), 4);
    p += kJsonWriterByteText.length[v];
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

void Writer::signed_int(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += format_double(v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

namespace {

// Whether any of the eight bytes of `w` needs an escape: below 0x20, `"` or `\`.
constexpr bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | control) & highs;
}

void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Long texts (a file's base64) mostly need nothing: eight bytes a step.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (word_needs_escape(w)) break;
      i += 8;
    }
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  if (is_valid_utf8(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, to_valid_utf8(s));
  }
  out += '"';
}

std::string format_double(double v) {
  // Descriptions of refused input reach here with whatever a peer sent.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back exactly, laid out as the common
  // shortest-float printers do: plain decimals for decimal exponents -5 < k <= 16,
  // else d.ddde±x.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  if (digits == "0") return out + "0.0";
  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (point >= len && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace kestrane::base::json
