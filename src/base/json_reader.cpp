#include "base/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace kestrane::base::json {
namespace {

// nlohmann's own lexer does the tokenising that is not plain (strings with
// escapes, numbers with fractions or at the edges of their range, faults and
// their texts); the grammar, the depth bound and the error texts are ours, so
// the parse can be pulled value by value.
using InputAdapter = nlohmann::detail::iterator_input_adapter<const char*>;
using Lexer = nlohmann::detail::lexer<nlohmann::json, InputAdapter>;
using Token = Lexer::token_type;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Reader::Impl {
  explicit Impl(std::string_view in) : input(in) {}

  struct LexerPosition {
    std::size_t total = 0, lines = 0, column = 0;
  };

  std::string_view input;
  // Common tokens are scanned here, straight from the input: punctuation,
  // literals, integers that fit, and strings without escapes. Whatever else
  // comes (escapes, fractions, exponents, long numbers, every fault) is
  // scanned by nlohmann's lexer, seated where that token starts, so its
  // values, its faults and their texts are the lexer's own.
  std::size_t cursor = 0;  // where the next scan starts
  std::optional<Lexer> lexer;
  LexerPosition lexer_base;  // where the present lexer starts
  // What the last scan gave: from the lexer, or one of the quick values.
  bool from_lexer = false;
  bool quick_end = false;  // the quick scan found the end of the input
  std::string_view quick_string;
  // A string with simple escapes, decoded; quick_string views it until the
  // next scan, as the lexer's string would be.
  std::string quick_buffer;
  bool quick_owned = false;
  std::uint64_t quick_unsigned = 0;
  std::int64_t quick_integer = 0;

  bool has_peek = false;
  Token peeked = Token::uninitialized;
  bool started = false;
  std::size_t depth = 0;
  std::array<bool, kMaxDepth> first{};  // per open container: no element read yet
  std::string key;

  // The position at an offset as the lexer counts it: characters read, line
  // breaks among them, and the characters read since the last one.
  LexerPosition position_at(std::size_t offset) const {
    const std::string_view before = input.substr(0, offset);
    const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    return {offset, lines, last_break == std::string_view::npos ? offset : offset - last_break - 1};
  }
  // After the last scan. The lexer counts the end of the input as one more
  // character read.
  LexerPosition position() const {
    if (!from_lexer) {
      LexerPosition p = position_at(cursor);
      if (quick_end) {
        ++p.total;
        ++p.column;
      }
      return p;
    }
    const auto p = lexer->get_position();
    return {lexer_base.total + p.chars_read_total, lexer_base.lines + p.lines_read,
            p.lines_read == 0 ? lexer_base.column + p.chars_read_current_line : p.chars_read_current_line};
  }
  Error syntax(std::string_view what) const {
    const LexerPosition pos = position();
    return Error(Error::Category::Syntax, fmt::format("{} at line {} column {}", what, pos.lines + 1, pos.column));
  }
  Error eof(std::string_view what) const {
    const LexerPosition pos = position();
    return Error(Error::Category::Eof, fmt::format("{} at line {} column {}", what, pos.lines + 1, pos.column));
  }

  void seat_lexer(std::size_t offset) {
    lexer_base = position_at(offset);
    lexer.emplace(nlohmann::detail::input_adapter(input.data() + offset, input.data() + input.size()), false);
    from_lexer = true;
  }

  Token scan_with_lexer(std::size_t offset) {
    seat_lexer(offset);
    Token t = lexer->scan();
    cursor = std::min(offset + lexer->get_position().chars_read_total, input.size());
    // The lexer reads a NUL byte as the end of input; here it is just a bad byte.
    if (t == Token::end_of_input && position().total <= input.size()) return Token::parse_error;
    return t;
  }

  static constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

  // The first quotation mark, reverse solidus or control character at or
  // after `q`, or `end`, eight bytes a step; the bytes passed over are or-ed
  // into `high_bits`.
  static const char* find_special(const char* q, const char* const end, std::uint64_t& high_bits) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    while (end - q >= 8) {
      // The lowest flagged byte is the first special one among the eight.
      std::uint64_t w;
      std::memcpy(&w, q, 8);
      const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
      const std::uint64_t special =
          (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w)) & kHighBits;
      if (special == 0) {
        high_bits |= w;
        q += 8;
        continue;
      }
      const unsigned first = static_cast<unsigned>(std::countr_zero(special)) / 8;
      if (first > 0) high_bits |= w & (~std::uint64_t{0} >> (64 - 8 * first));
      return q + first;
    }
    // The last few bytes of the input, one at a time.
    for (; q != end; ++q) {
      const auto b = static_cast<unsigned char>(*q);
      if (b == '"' || b == '\\' || b < 0x20) return q;
      high_bits |= b;
    }
    return end;
  }

  // A string from its opening quote at `at`, valid UTF-8, without control
  // characters: quick_string views the input where it has no escapes; with
  // `escapes` the one-letter ones (a sealed payload carried inside a frame
  // has many) are decoded into quick_buffer, which it views until the next
  // scan. \u, a control character or anything else leaves it to the lexer.
  // An escape only ever adds ASCII, so the decoded text is valid UTF-8
  // exactly when the lexer would take the raw one.
  bool quick_scan_string(std::size_t at, bool escapes = false) {
    const char* const begin = input.data() + at + 1;
    const char* const end = input.data() + input.size();
    std::uint64_t high_bits = 0;
    const char* p = find_special(begin, end, high_bits);
    if (p == end) return false;
    if (*p == '"') {
      const std::string_view text(begin, static_cast<std::size_t>(p - begin));
      if ((high_bits & kHighBits) != 0 && !is_valid_utf8(text)) return false;
      quick_string = text;
      quick_owned = false;
      cursor = static_cast<std::size_t>(p + 1 - input.data());
      return true;
    }
    if (!escapes) return false;
    quick_buffer.assign(begin, p);
    while (*p != '"') {
      if (*p != '\\' || end - p < 2) return false;
      char decoded = 0;
      switch (p[1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;
      }
      quick_buffer.push_back(decoded);
      const char* const run = p + 2;
      p = find_special(run, end, high_bits);
      if (p == end) return false;
      quick_buffer.append(run, p);
    }
    if ((high_bits & kHighBits) != 0 && !is_valid_utf8(quick_buffer)) return false;
    quick_string = quick_buffer;
    quick_owned = true;
    cursor = static_cast<std::size_t>(p + 1 - input.data());
    return true;
  }

  // An integer without fraction or exponent that surely fits its type.
  std::optional<Token> quick_scan_number(std::size_t at) {
    const char* q = input.data() + at;
    const char* const end = input.data() + input.size();
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q == end || *q < '0' || *q > '9') return std::nullopt;
    const char* const digits = q;
    std::uint64_t v = 0;
    if (*q == '0') {
      if (negative) return std::nullopt;
      ++q;
    } else {
      while (q != end && *q >= '0' && *q <= '9') v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
    }
    // 19 digits always fit an unsigned value, 18 a negative one.
    if (q - digits > (negative ? 18 : 19)) return std::nullopt;
    if (q != end && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E')) return std::nullopt;
    cursor = static_cast<std::size_t>(q - input.data());
    if (negative) {
      quick_integer = -static_cast<std::int64_t>(v);
      return Token::value_integer;
    }
    quick_unsigned = v;
    return Token::value_unsigned;
  }

  Token quick_token(std::size_t after, Token t) {
    cursor = after;
    return t;
  }

  // Where the next token starts, past white space.
  std::size_t skip_space(std::size_t at) const {
    while (at < input.size() && is_json_space(input[at])) ++at;
    return at;
  }

  // The common cases read straight on, with no token peeked: each leaves
  // the reader as scanning and taking the same tokens would, and false
  // leaves it untouched for the general path (which names any fault).

  // A string without escapes next.
  bool take_quick_string() {
    if (has_peek || !started) return false;
    const std::size_t at = skip_space(cursor);
    if (at == input.size() || input[at] != '"' || !quick_scan_string(at)) return false;
    from_lexer = false;
    quick_end = false;
    return true;
  }

  // An integer that surely fits next: its token, the value in
  // quick_unsigned or quick_integer.
  std::optional<Token> take_quick_number() {
    if (has_peek || !started) return std::nullopt;
    const std::size_t at = skip_space(cursor);
    if (at == input.size()) return std::nullopt;
    const char c = input[at];
    if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
    const std::size_t before = cursor;
    auto t = quick_scan_number(at);
    if (!t) {
      cursor = before;
      return std::nullopt;
    }
    from_lexer = false;
    quick_end = false;
    return t;
  }

  Token scan() {
    if (!started) {
      started = true;
      // The lexer would skip a byte-order mark silently; JSON texts here have none.
      if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xEF) {
        seat_lexer(0);
        return Token::parse_error;
      }
    }
    std::size_t at = cursor;
    while (at < input.size() && is_json_space(input[at])) ++at;
    from_lexer = false;
    quick_end = false;
    if (at == input.size()) {
      cursor = at;
      quick_end = true;
      return Token::end_of_input;
    }
    auto literal = [&](std::string_view word, Token t) -> std::optional<Token> {
      if (input.substr(at, word.size()) != word) return std::nullopt;
      return quick_token(at + word.size(), t);
    };
    std::optional<Token> t;
    switch (input[at]) {
      case '{': return quick_token(at + 1, Token::begin_object);
      case '}': return quick_token(at + 1, Token::end_object);
      case '[': return quick_token(at + 1, Token::begin_array);
      case ']': return quick_token(at + 1, Token::end_array);
      case ',': return quick_token(at + 1, Token::value_separator);
      case ':': return quick_token(at + 1, Token::name_separator);
      case '"':
        if (quick_scan_string(at, true)) return Token::value_string;
        break;
      case 't': t = literal("true", Token::literal_true); break;
      case 'f': t = literal("false", Token::literal_false); break;
      case 'n': t = literal("null", Token::literal_null); break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': t = quick_scan_number(at); break;
      default: break;
    }
    if (t) return *t;
    return scan_with_lexer(at);
  }

  // The values of the last scanned token.
  std::string_view string_value() { return from_lexer ? std::string_view(lexer->get_string()) : quick_string; }
  std::string take_string() { return from_lexer ? std::move(lexer->get_string()) : std::string(quick_string); }
  std::uint64_t unsigned_value() const { return from_lexer ? lexer->get_number_unsigned() : quick_unsigned; }
  std::int64_t integer_value() const { return from_lexer ? lexer->get_number_integer() : quick_integer; }
  double float_value() const { return lexer->get_number_float(); }

  Token peek() {
    if (!has_peek) {
      peeked = scan();
      has_peek = true;
    }
    return peeked;
  }
  Token next() {
    Token t = peek();
    has_peek = false;
    return t;
  }

  // The error for a token that cannot start a value.
  Error not_a_value(Token t, std::string_view eof_what = "EOF while parsing a value") const {
    if (t == Token::parse_error) {
      const char* msg = lexer->get_error_message();
      return syntax(*msg ? msg : "expected value");
    }
    if (t == Token::end_of_input) return eof(eof_what);
    return syntax("expected value");
  }

  static bool is_value(Token t) {
    switch (t) {
      case Token::literal_null:
      case Token::literal_true:
      case Token::literal_false:
      case Token::value_string:
      case Token::value_unsigned:
      case Token::value_integer:
      case Token::value_float:
      case Token::begin_array:
      case Token::begin_object:
        return true;
      default:
        return false;
    }
  }

  // How the value at the peeked token is described in an invalid-type error.
  std::string describe(Token t) {
    switch (t) {
      case Token::literal_null: return "null";
      case Token::literal_true: return "boolean `true`";
      case Token::literal_false: return "boolean `false`";
      case Token::value_string: return "string " + debug_quoted(string_value());
      case Token::value_unsigned: return fmt::format("integer `{}`", unsigned_value());
      case Token::value_integer: return fmt::format("integer `{}`", integer_value());
      case Token::value_float: return fmt::format("floating point `{}`", format_double(float_value()));
      case Token::begin_array: return "sequence";
      case Token::begin_object: return "map";
      default: return "value";
    }
  }

  // Peeks a token that must start a value.
  Result<Token> peek_value(std::string_view eof_what = "EOF while parsing a value") {
    Token t = peek();
    if (!is_value(t)) return std::unexpected(not_a_value(t, eof_what));
    if (t == Token::value_float && !std::isfinite(float_value())) return std::unexpected(syntax("number out of range"));
    return t;
  }

  Result<void> open(Token want, std::string_view expected) {
    auto t = peek_value();
    if (!t) return std::unexpected(t.error());
    if (*t != want) return std::unexpected(Error::invalid_type(describe(*t), expected));
    return enter();
  }

  Result<void> enter() {
    if (depth + 1 >= kMaxDepth) return std::unexpected(syntax("recursion limit exceeded"));
    next();
    first[depth] = true;
    ++depth;
    return {};
  }
};

Reader::Reader(std::string_view input) : impl_(std::make_unique<Impl>(input)) {}
Reader::~Reader() = default;

Result<ValueKind> Reader::peek() {
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case Token::literal_null: return ValueKind::Null;
    case Token::literal_true:
    case Token::literal_false: return ValueKind::Bool;
    case Token::value_string: return ValueKind::String;
    case Token::value_unsigned: return ValueKind::Unsigned;
    case Token::value_integer: return ValueKind::Signed;
    case Token::value_float: return ValueKind::Float;
    case Token::begin_array: return ValueKind::Array;
    default: return ValueKind::Object;
  }
}

Result<bool> Reader::consume_null() {
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::literal_null) return false;
  impl_->next();
  return true;
}

Error Reader::invalid_type(std::string_view expected) {
  auto t = impl_->peek_value();
  if (!t) return t.error();
  return Error::invalid_type(impl_->describe(*t), expected);
}

Result<void> Reader::read_null(std::string_view expected) {
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::literal_null) return std::unexpected(Error::invalid_type(impl_->describe(*t), expected));
  impl_->next();
  return {};
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::literal_true && *t != Token::literal_false)
    return std::unexpected(Error::invalid_type(impl_->describe(*t), expected));
  impl_->next();
  return *t == Token::literal_true;
}

Result<std::string> Reader::read_string(std::string_view expected) {
  if (impl_->take_quick_string()) return std::string(impl_->quick_string);
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::value_string) return std::unexpected(Error::invalid_type(impl_->describe(*t), expected));
  impl_->next();
  return impl_->take_string();
}

Result<std::string_view> Reader::read_string_view(std::string_view expected) {
  if (impl_->take_quick_string()) return impl_->quick_string;
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t != Token::value_string) return std::unexpected(Error::invalid_type(impl_->describe(*t), expected));
  impl_->next();
  return impl_->string_value();
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  {
    Impl& s = *impl_;
    const std::size_t before = s.cursor;
    if (s.take_quick_number() == Token::value_unsigned && s.quick_unsigned <= max) return s.quick_unsigned;
    // Anything else is read again the general way.
    s.cursor = before;
  }
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case Token::value_unsigned: {
      std::uint64_t v = impl_->unsigned_value();
      if (v > max) return std::unexpected(Error::invalid_value(impl_->describe(*t), expected));
      impl_->next();
      return v;
    }
    case Token::value_integer: {
      std::int64_t v = impl_->integer_value();
      if (v < 0) return std::unexpected(Error::invalid_value(impl_->describe(*t), expected));
      impl_->next();
      return static_cast<std::uint64_t>(v);
    }
    default:
      return std::unexpected(Error::invalid_type(impl_->describe(*t), expected));
  }
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  {
    Impl& s = *impl_;
    const std::size_t before = s.cursor;
    const std::optional<Token> t = s.take_quick_number();
    if (t == Token::value_unsigned && max >= 0 && s.quick_unsigned <= static_cast<std::uint64_t>(max))
      return static_cast<std::int64_t>(s.quick_unsigned);
    if (t == Token::value_integer && s.quick_integer >= min && s.quick_integer <= max) return s.quick_integer;
    s.cursor = before;
  }
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case Token::value_unsigned: {
      std::uint64_t v = impl_->unsigned_value();
      if (max < 0 || v > static_cast<std::uint64_t>(max))
        return std::unexpected(Error::invalid_value(impl_->describe(*t), expected));
      impl_->next();
      return static_cast<std::int64_t>(v);
    }
    case Token::value_integer: {
      std::int64_t v = impl_->integer_value();
      if (v < min || v > max) return std::unexpected(Error::invalid_value(impl_->describe(*t), expected));
      impl_->next();
      return v;
    }
    default:
      return std::unexpected(Error::invalid_type(impl_->describe(*t), expected));
  }
}

Result<double> Reader::read_double(std::string_view expected) {
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  double v;
  switch (*t) {
    case Token::value_unsigned: v = static_cast<double>(impl_->unsigned_value()); break;
    case Token::value_integer: v = static_cast<double>(impl_->integer_value()); break;
    case Token::value_float: v = impl_->float_value(); break;
    default: return std::unexpected(Error::invalid_type(impl_->describe(*t), expected));
  }
  impl_->next();
  return v;
}

Result<void> Reader::skip() {
  auto t = impl_->peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t == Token::begin_object) {
    if (auto r = impl_->enter(); !r) return r;
    while (true) {
      auto k = next_key();
      if (!k) return std::unexpected(k.error());
      if (!*k) return {};
      if (auto r = skip(); !r) return r;
    }
  }
  if (*t == Token::begin_array) {
    if (auto r = impl_->enter(); !r) return r;
    while (true) {
      auto more = next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto r = skip(); !r) return r;
    }
  }
  impl_->next();
  return {};
}

namespace {

// Up to two byte elements at the start of eight characters: one to three
// digits without a leading zero, at most 255, each ended by `,` or `]`.
struct PlainRun {
  unsigned count = 0;  // 0: the first element is not plain, or not whole in the word
  unsigned values[2] = {0, 0};
  std::size_t length = 0;  // characters read, terminators included
  bool closed = false;     // the last one read was `]`
};

// Per byte, the high bit set where the byte equals `c`; exact, no carries.
constexpr std::uint64_t bytes_equal(std::uint64_t w, std::uint8_t c) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t y = w ^ (0x0101010101010101ULL * c);
  return ~(((y & kLow7) + kLow7) | y) & 0x8080808080808080ULL;
}

// One element of `n` digits (digit values in the low bytes of `x`), or -1.
[[gnu::always_inline]] inline int plain_element(std::uint64_t x, unsigned n) {
  static constexpr unsigned kTimes0[] = {0, 1, 10, 100}, kTimes1[] = {0, 0, 1, 10}, kTimes2[] = {0, 0, 0, 1};
  if (n - 1 >= 3) return -1;
  const unsigned d0 = static_cast<unsigned>(x & 0xFF), d1 = static_cast<unsigned>((x >> 8) & 0xFF),
                 d2 = static_cast<unsigned>((x >> 16) & 0xFF);
  const unsigned v = d0 * kTimes0[n] + d1 * kTimes1[n] + d2 * kTimes2[n];
  if ((n > 1 && d0 == 0) || v > 255) return -1;
  return static_cast<int>(v);
}

[[gnu::always_inline]] inline PlainRun plain_run(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t x = w ^ 0x3030303030303030ULL;  // digits become their values
  // Per byte, the high bit set where it is not a digit (value 10 or more).
  const std::uint64_t non_digit = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
  const std::uint64_t closing = bytes_equal(w, ']');
  const std::uint64_t ends = bytes_equal(w, ',') | closing;
  PlainRun run;
  // The first character that is not a digit must be the terminator.
  if (non_digit == 0 || (non_digit & (0 - non_digit)) != (ends & (0 - ends))) return run;
  const unsigned first = static_cast<unsigned>(std::countr_zero(non_digit)) / 8;
  const int v0 = plain_element(x, first);
  if (v0 < 0) return run;
  run.count = 1;
  run.values[0] = static_cast<unsigned>(v0);
  run.length = first + 1;
  run.closed = (closing >> (8 * first + 7)) & 1;
  if (run.closed || first + 1 >= 8) return run;
  const std::uint64_t past = ~((std::uint64_t{1} << (8 * first + 8)) - 1);  // first <= 3
  const std::uint64_t non_digit2 = non_digit & past, ends2 = ends & past;
  if (non_digit2 == 0 || (non_digit2 & (0 - non_digit2)) != (ends2 & (0 - ends2))) return run;
  const unsigned second = static_cast<unsigned>(std::countr_zero(non_digit2)) / 8;
  const int v1 = plain_element(x >> (8 * first + 8), second - first - 1);
  if (v1 < 0) return run;
  run.count = 2;
  run.values[1] = static_cast<unsigned>(v1);
  run.length = second + 1;
  run.closed = (closing >> (8 * second + 7)) & 1;
  return run;
}

}  // namespace

std::optional<Bytes> Reader::read_plain_bytes() {
  Impl& s = *impl_;
  // Only a peeked `[` whose lexer stopped right after it, inside the depth bound.
  if (s.peek() != Token::begin_array || s.depth + 1 >= kMaxDepth) return std::nullopt;
  const char* const begin = s.input.data() + s.cursor;
  const char* const end = s.input.data() + s.input.size();
  const char* p = begin;
  Bytes out;
  // A byte of random content takes about 3.6 characters. The bytes are
  // stored through a pointer into room made a block at a time, not one
  // push_back each.
  out.reserve(static_cast<std::size_t>(end - p) * 2 / 7 + 16);
  std::size_t used = 0;
  auto put = [&](unsigned v) {
    if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 4096));
    out.data()[used++] = static_cast<std::uint8_t>(v);
  };
  if (p != end && *p == ']') {
    ++p;
  } else {
    static constexpr unsigned kTimes0[] = {0, 1, 10, 100, 0}, kTimes1[] = {0, 0, 1, 10, 0},
                              kTimes2[] = {0, 0, 0, 1, 0};
    for (;;) {
      // Where eight characters are there, the next two elements are found
      // in one word: the next position then waits on one load, not on one a
      // digit count, which made each element wait for the one before.
      // Anything but two well-formed elements takes the steps below.
      if constexpr (std::endian::native == std::endian::little) {
        if (end - p >= 8) {
          const PlainRun run = plain_run(p);
          if (run.count != 0) {
            if (used + 2 > out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 4096));
            out.data()[used] = static_cast<std::uint8_t>(run.values[0]);
            out.data()[used + 1] = static_cast<std::uint8_t>(run.values[1]);
            used += run.count;
            p += run.length;
            if (!run.closed) continue;
            break;
          }
        }
      }
      // Where four characters are there, one to three digits and their
      // comma or bracket are read without branching on the digit count
      // (random bytes would mispredict it about every element).
      if (end - p >= 4) {
        const unsigned d0 = static_cast<unsigned char>(p[0]) - 48u, d1 = static_cast<unsigned char>(p[1]) - 48u,
                       d2 = static_cast<unsigned char>(p[2]) - 48u, d3 = static_cast<unsigned char>(p[3]) - 48u;
        const unsigned g0 = d0 < 10, g01 = g0 & (d1 < 10), g012 = g01 & (d2 < 10);
        const unsigned n = g0 + g01 + g012 + (g012 & (d3 < 10));
        const unsigned v = d0 * kTimes0[n] + d1 * kTimes1[n] + d2 * kTimes2[n];
        const char term = p[n & 3];
        if (n - 1 < 3 && (n == 1 || d0 != 0) && v <= 255 && (term == ',' || term == ']')) {
          put(v);
          p += n + 1;
          if (term == ',') continue;
          break;
        }
      }
      if (p == end || *p < '0' || *p > '9') return std::nullopt;
      unsigned v = static_cast<unsigned>(*p++ - '0');
      if (v != 0) {
        for (int i = 0; i < 2 && p != end && *p >= '0' && *p <= '9'; ++i) v = v * 10 + static_cast<unsigned>(*p++ - '0');
      }
      // Leading zeros, a fourth digit, a fraction or an exponent: the full reader's case.
      if (v > 255 || p == end || (*p >= '0' && *p <= '9')) return std::nullopt;
      put(v);
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return std::nullopt;
      ++p;
      break;
    }
  }
  out.resize(used);
  s.cursor = static_cast<std::size_t>(p - s.input.data());
  s.from_lexer = false;
  s.has_peek = false;
  return out;
}

Result<void> Reader::begin_object(std::string_view expected) { return impl_->open(Token::begin_object, expected); }

Result<std::optional<std::string_view>> Reader::next_key() {
  Impl& s = *impl_;
  bool& first = s.first[s.depth - 1];
  if (!s.has_peek && s.started) {
    // `}`, or (`,` after the first member) a key without escapes and its `:`.
    const std::size_t before = s.cursor;
    std::size_t at = s.skip_space(before);
    if (at < s.input.size() && s.input[at] == '}') {
      s.cursor = at + 1;
      s.from_lexer = false;
      s.quick_end = false;
      --s.depth;
      return std::optional<std::string_view>();
    }
    bool quick = true;
    if (!first) {
      quick = at < s.input.size() && s.input[at] == ',';
      if (quick) at = s.skip_space(at + 1);
    }
    if (quick && at < s.input.size() && s.input[at] == '"' && s.quick_scan_string(at)) {
      const std::size_t colon = s.skip_space(s.cursor);
      if (colon < s.input.size() && s.input[colon] == ':') {
        s.cursor = colon + 1;
        s.from_lexer = false;
        s.quick_end = false;
        first = false;
        return std::optional<std::string_view>(s.quick_string);
      }
    }
    s.cursor = before;
  }
  Token t = s.next();
  if (t == Token::end_object) {
    --s.depth;
    return std::optional<std::string_view>();
  }
  if (!first) {
    if (t == Token::end_of_input) return std::unexpected(s.eof("EOF while parsing an object"));
    if (t == Token::parse_error) return std::unexpected(s.not_a_value(t));
    if (t != Token::value_separator) return std::unexpected(s.syntax("expected `,` or `}`"));
    t = s.next();
    if (t == Token::end_object) return std::unexpected(s.syntax("trailing comma"));
  }
  first = false;
  if (t == Token::end_of_input) return std::unexpected(s.eof("EOF while parsing an object"));
  if (t == Token::parse_error) return std::unexpected(s.not_a_value(t));
  if (t != Token::value_string) return std::unexpected(s.syntax("key must be a string"));
  // A key read straight from the input is a view of it; the lexer's is kept.
  std::string_view key = s.quick_string;
  if (s.from_lexer || s.quick_owned) {
    s.key = s.take_string();
    key = s.key;
  }
  Token colon = s.next();
  if (colon == Token::end_of_input) return std::unexpected(s.eof("EOF while parsing an object"));
  if (colon == Token::parse_error) return std::unexpected(s.not_a_value(colon));
  if (colon != Token::name_separator) return std::unexpected(s.syntax("expected `:`"));
  return std::optional<std::string_view>(key);
}

Result<void> Reader::begin_array(std::string_view expected) { return impl_->open(Token::begin_array, expected); }

Result<bool> Reader::next_element() {
  Impl& s = *impl_;
  bool& first = s.first[s.depth - 1];
  Token t = s.peek();
  if (t == Token::end_array) {
    s.next();
    --s.depth;
    return false;
  }
  if (!first) {
    s.next();
    if (t == Token::end_of_input) return std::unexpected(s.eof("EOF while parsing a list"));
    if (t == Token::parse_error) return std::unexpected(s.not_a_value(t));
    if (t != Token::value_separator) return std::unexpected(s.syntax("expected `,` or `]`"));
    if (s.peek() == Token::end_array) return std::unexpected(s.syntax("trailing comma"));
  }
  first = false;
  auto v = s.peek_value("EOF while parsing a list");
  if (!v) return std::unexpected(v.error());
  return true;
}

Result<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> names) {
  Impl& s = *impl_;
  auto find = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(Error::unknown_variant(name, names));
  };
  Token t = s.peek();
  if (t == Token::value_string) {
    s.next();
    return find(s.string_value());
  }
  if (t != Token::begin_object) return std::unexpected(s.not_a_value(t));
  if (auto r = s.enter(); !r) return std::unexpected(r.error());
  Token name = s.peek();
  if (name == Token::end_of_input) return std::unexpected(s.eof("EOF while parsing a value"));
  if (name != Token::value_string) {
    if (name == Token::value_float && !std::isfinite(s.float_value()))
      return std::unexpected(s.syntax("number out of range"));
    if (Impl::is_value(name)) return std::unexpected(Error::invalid_type(s.describe(name), "variant identifier"));
    return std::unexpected(s.not_a_value(name));
  }
  s.next();
  auto index = find(s.string_value());
  if (!index) return index;
  Token colon = s.next();
  if (colon == Token::end_of_input) return std::unexpected(s.eof("EOF while parsing an object"));
  if (colon != Token::name_separator) return std::unexpected(s.syntax("expected `:`"));
  if (auto r = read_null("unit"); !r) return std::unexpected(r.error());
  Token close = s.next();
  if (close == Token::end_of_input) return std::unexpected(s.eof("EOF while parsing an object"));
  if (close != Token::end_object) return std::unexpected(s.syntax("expected value"));
  --s.depth;
  return index;
}

Result<void> Reader::finish() {
  Impl& s = *impl_;
  const std::size_t offset = s.cursor;
  if (s.has_peek) {
    if (s.peeked == Token::end_of_input) return {};
    return std::unexpected(Error(Error::Category::Syntax, std::string(kTrailingCharacters)));
  }
  for (std::size_t i = offset; i < s.input.size(); ++i)
    if (!is_json_space(s.input[i])) return std::unexpected(Error(Error::Category::Syntax, std::string(kTrailingCharacters)));
  return {};
}

}  // namespace kestrane::base::json
