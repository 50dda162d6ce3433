#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#include "base/utf8.h"

namespace kestrane::base::json {

namespace {

// Whether any of the eight bytes of `w` needs an escape: below 0x20, `"` or `\`.
constexpr bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | control) & highs;
}

template <class Out>
void append_escaped_valid(Out& out, std::string_view s) {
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

template <class Out>
void append_escaped_to(Out& out, std::string_view s) {
  out += '"';
  if (is_valid_utf8(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, to_valid_utf8(s));
  }
  out += '"';
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) { append_escaped_to(out, s); }

template <class Out>
void BasicWriter<Out>::before_value() {
  if (take_separator()) out_ += ',';
}

template <class Out>
void BasicWriter<Out>::open_container() {
  ++depth_;
  if (depth_ > kInlineLevels)
    deep_.push_back(false);
  else
    has_element_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

template <class Out>
void BasicWriter<Out>::close_container() {
  if (depth_ > kInlineLevels) deep_.pop_back();
  --depth_;
}

template <class Out>
void BasicWriter<Out>::begin_object() {
  before_value();
  out_ += '{';
  open_container();
}

template <class Out>
void BasicWriter<Out>::end_object() {
  out_ += '}';
  close_container();
}

template <class Out>
void BasicWriter<Out>::begin_array() {
  before_value();
  out_ += '[';
  open_container();
}

template <class Out>
void BasicWriter<Out>::end_array() {
  out_ += ']';
  close_container();
}

namespace {

constexpr std::size_t kJsonShortText = 60;

// Whether any of the eight bytes of `w` is below 0x20 or above 0x7F, `"` or `\`.
constexpr bool json_word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  return ((((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | control | w) & highs) != 0;
}

// A short text of printable ASCII without `"` or `\` is written as it
// stands, in one append with the separator before and the colon after when
// asked; false (nothing written) for any other text. Read and copied a
// word at a time, the last word overlapping. `kCheck` false: the text is
// known to need nothing (member names checked at compile time).
template <bool kCheck = true, class Out>
bool append_json_plain_short(Out& out, bool comma, std::string_view s, bool colon) {
  const std::size_t n = s.size();
  if (n > kJsonShortText) return false;
  const char* const src = s.data();
  char buf[kJsonShortText + 4];
  char* p = buf;
  *p = ',';
  p += comma ? 1 : 0;
  *p++ = '"';
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, src + i, 8);
      if (kCheck && json_word_needs_care(w)) return false;
      std::memcpy(p + i, &w, 8);
    }
    std::memcpy(&w, src + n - 8, 8);
    if (kCheck && json_word_needs_care(w)) return false;
    std::memcpy(p + n - 8, &w, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    if (kCheck && json_word_needs_care(a | (std::uint64_t{b} << 32))) return false;
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else {
    std::uint64_t w = 0x2020202020202020ull;  // spaces need nothing
    for (std::size_t i = 0; i < n; ++i) {
      w = (w << 8) | static_cast<unsigned char>(src[i]);
      p[i] = src[i];
    }
    if (kCheck && json_word_needs_care(w)) return false;
  }
  p += n;
  *p++ = '"';
  *p = ':';
  p += colon ? 1 : 0;
  out.append(buf, static_cast<std::size_t>(p - buf));
  return true;
}

}  // namespace

template <class Out>
bool BasicWriter<Out>::take_separator() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (depth_ == 0) return false;
  if (depth_ > kInlineLevels) {
    const bool comma = deep_.back();
    deep_.back() = true;
    return comma;
  }
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  const bool comma = (has_element_ & bit) != 0;
  has_element_ |= bit;
  return comma;
}

template <class Out>
void BasicWriter<Out>::key(std::string_view name) {
  const bool comma = take_separator();
  after_key_ = true;
  if (append_json_plain_short(out_, comma, name, true)) return;
  if (comma) out_ += ',';
  append_escaped_to(out_, name);
  out_ += ':';
}

template <class Out>
void BasicWriter<Out>::member_name(MemberName name) {
  const std::string_view text = name.text();
  if (!name.checked() || text.size() > kJsonShortText) return key(text);
  const bool comma = take_separator();
  after_key_ = true;
  append_json_plain_short<false>(out_, comma, text, true);
}

template <class Out>
void BasicWriter<Out>::null() {
  before_value();
  out_ += "null";
}

template <class Out>
void BasicWriter<Out>::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

template <class Out>
void BasicWriter<Out>::unsigned_int(std::uint64_t v) {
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

template <class Out>
void BasicWriter<Out>::byte_array(std::span<const std::uint8_t> bytes) {
  before_value();
  // Written in place: at most three digits and a comma a byte, and the
  // brackets; the room left over is cut off after.
  const std::size_t at = out_.size();
  out_.resize(at + 2 + bytes.size() * 4);
  char* const base = out_.data();
  char* p = base + at;
  *p++ = '[';
  for (const std::uint8_t v : bytes) {
    std::memcpy(p, kJsonWriterByteText.text[v].data(), 4);
    p += kJsonWriterByteText.length[v];
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - base));
}

template <class Out>
void BasicWriter<Out>::signed_int(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

template <class Out>
void BasicWriter<Out>::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += format_double(v);
}

template <class Out>
void BasicWriter<Out>::string(std::string_view s) {
  const bool comma = take_separator();
  if (append_json_plain_short(out_, comma, s, false)) return;
  if (comma) out_ += ',';
  append_escaped_to(out_, s);
}

template <class Out>
void BasicWriter<Out>::raw(std::string_view json) {
  before_value();
  out_ += json;
}

template <class Out>
void BasicWriter<Out>::string_in_place(std::size_t length, FunctionRef<void(char*)> fill) {
  before_value();
  out_ += '"';
  const std::size_t at = out_.size();
  out_.resize(at + length);
  fill(out_.data() + at);
  out_ += '"';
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

template class BasicWriter<std::string>;
template class BasicWriter<MallocText>;

}  // namespace kestrane::base::json
