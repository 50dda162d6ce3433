/*
 * Writes the punctuation, indentation, quoted text and numbers behind the debug forms. record and
 * tuple write the name and hand back a builder that refers to this DebugFmt; the builder then has
 * open_entry run before each entry and close_entries after the last. Both read indent_, which
 * entry raises while a nested value is written.
 */
#include "engine/common/debug.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vorn {

DebugFmt::Record DebugFmt::record(std::string_view name) {
  write(name);
  return Record(*this);
}

DebugFmt::Tuple DebugFmt::tuple(std::string_view name) {
  write(name);
  return Tuple(*this);
}

DebugFmt::Seq DebugFmt::list() { return Seq(*this, '[', ']'); }
DebugFmt::Seq DebugFmt::map() { return Seq(*this, '{', '}'); }

void DebugFmt::open_entry(bool first, bool spaced) {
  if (alternate_) {
    if (!first) out_.push_back(',');
    out_.push_back('\n');
    // At the outermost level indent_ is 0 and entries get 4 spaces; inside one entry they get 8,
    // and the closing bracket there gets 4.
    out_.append(static_cast<std::size_t>(indent_ + 1) * 4, ' ');
  } else if (!first) {
    out_.append(", ");
  } else if (spaced) {
    out_.push_back(' ');
  }
}

void DebugFmt::close_entries(char close, bool spaced) {
  if (alternate_) {
    out_.append(",\n");
    out_.append(static_cast<std::size_t>(indent_) * 4, ' ');
  } else if (spaced) {
    out_.push_back(' ');
  }
  out_.push_back(close);
}

void debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          // Bytes from 0x80 up land here, so UTF-8 sequences pass unchanged.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void debug_double(std::string& out, double v) {
  // to_chars would give NaN and infinity no exponent, which the parsing below needs.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // The shortest round-trip digits, read from the scientific form d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // atoi needs a terminated string, which buf is not; it reads "+03" as 3.
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Comes before the zero test, so -0.0 keeps its sign.
  if (negative) out.push_back('-');
  double mag = std::fabs(v);
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", exp);
    return;
  }
  if (mag == 0.0) {
    out.append("0.0");
    return;
  }
  if (exp < 0) {
    out.append("0.");
    // 0.0012 has digits 12 and exponent -3, so two zeros go first.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
    return;
  }
  // 1234.5 has digits 12345 and exponent 3, so four digits stand before the point; 100 has the
  // single digit 1 and gets two zeros.
  auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
}

}  // namespace vorn
