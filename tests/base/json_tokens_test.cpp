// The reader's tokens: every kind of value, and where a fault is reported,
// whatever token stands before it. Texts are walked value by value through
// the public calls and rendered, so a change in what is read or in the text
// or position of an error shows up as a different rendering.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kestrane::base::json {
namespace {

// Peeks at the kind of the next value, calls the read that belongs to it and appends a rendering
// to out. Containers call this function again for what they hold, and the first error is passed up
// unchanged, leaving out with whatever was rendered before it. Numbers carry u, i or f in front,
// so the kind chosen by the reader is visible: 100 gives u100 and 1E2 gives f100.0.
Result<void> walk_json_value(Reader& r, std::string& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null: {
      // read_null has no value to give, so its result has the type returned here and can be passed
      // on directly; the typed reads below must have their error wrapped again.
      if (auto v = r.read_null(); !v) return v;
      out += "null";
      return {};
    }
    case ValueKind::Bool: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      out += *v ? "true" : "false";
      return {};
    }
    case ValueKind::Unsigned: {
      auto v = r.read_unsigned(UINT64_MAX, "u64");
      if (!v) return std::unexpected(v.error());
      out += "u" + std::to_string(*v);
      return {};
    }
    // Chosen by the minus sign and not by the size of the number: -0 arrives here and renders as
    // i0.
    case ValueKind::Signed: {
      auto v = r.read_signed(INT64_MIN, INT64_MAX, "i64");
      if (!v) return std::unexpected(v.error());
      out += "i" + std::to_string(*v);
      return {};
    }
    // Also takes integers beyond 64 bits: 18446744073709551616 renders as f1.8446744073709552e19,
    // one step after the last value that is still unsigned.
    case ValueKind::Float: {
      auto v = r.read_double();
      if (!v) return std::unexpected(v.error());
      out += "f" + format_double(*v);
      return {};
    }
    case ValueKind::String: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      // The decoded text goes in without being escaped again, so a table row shows the real
      // characters: "x\ny" appears with an actual line feed.
      out += "'" + *v + "'";
      return {};
    }
    case ValueKind::Array: {
      if (auto b = r.begin_array("a list"); !b) return b;
      out += '[';
      for (bool first = true;; first = false) {
        // Has three outcomes: an error, false once the list has ended, or true with the reader
        // standing at the next element. Separators are dealt with in this call, so a missing or
        // trailing comma shows up here and not in the element.
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (!first) out += ',';
        if (auto v = walk_json_value(r, out); !v) return v;
      }
      out += ']';
      return {};
    }
    case ValueKind::Object: {
      if (auto b = r.begin_object("a map"); !b) return b;
      out += '{';
      for (bool first = true;; first = false) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (!first) out += ',';
        // The key is copied into out before its value is walked, so the rendering does not depend
        // on how long the key's text stays valid.
        out += std::string(**key) + ':';
        if (auto v = walk_json_value(r, out); !v) return v;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// The whole text as the walk renders it, or the first error.
std::string walked_json(std::string_view text) {
  // The walk covers one value, and finish then checks that nothing but white space follows. It
  // runs only after a good walk, so an earlier error is not replaced, and a partial rendering is
  // dropped in favour of the error.
  Reader r(text);
  std::string out;
  auto v = walk_json_value(r, out);
  if (v) v = r.finish();
  return v ? out : "error: " + v.error().display();
}

// What skipping the whole text says.
std::string skipped_json(std::string_view text) {
  // Same two steps as the walk but with no values produced, so its errors can be held against
  // those of the reads that decode.
  Reader r(text);
  auto v = r.skip();
  if (v) v = r.finish();
  return v ? "ok" : "error: " + v.error().display();
}

// One text with the results expected of walked_json and skipped_json. They are kept apart because
// success looks different, a rendering against a plain ok; for a refused text both hold the same
// message.
struct TokenCase {
  std::string_view text;
  std::string_view walked;
  std::string_view skipped;
};

using namespace std::string_view_literals;

// Columns count bytes from 1: in ["é", x] the letter takes two, which puts x at 8. A text that
// ends early is reported one past its last byte, so [ alone gives column 2. A raw line feed in a
// string is placed at column 0 of the line it begins. For a broken multi-byte character the
// position is the byte that does not fit, not the one that starts it. Rows with an embedded NUL
// use the sv suffix, which keeps the full length.
const TokenCase kTokenCases[] = {
    {R"({"a":"x","b":[1,-2,1.5,true,false,null],"c":{}})", "{a:'x',b:[u1,i-2,f1.5,true,false,null],c:{}}", "ok"},
    {R"({"a":"x" "b":1})", "error: expected `,` or `}` at line 1 column 12",
     "error: expected `,` or `}` at line 1 column 12"},
    {"{\"a\":\n \"xy\",\n \"b\":tru}", "error: invalid literal at line 3 column 9",
     "error: invalid literal at line 3 column 9"},
    {R"({"a\u0041b":"x\ny","c":1 })", "{aAb:'x\ny',c:u1}", "ok"},
    {"{\"a\":\"x\ty\"}",
     "error: invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 8",
     "error: invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 8"},
    {"[\"x\ny\"]",
     "error: invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 2 column 0",
     "error: invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 2 column 0"},
    {"[\"\xC3\x28\"]", "error: invalid string: ill-formed UTF-8 byte at line 1 column 4",
     "error: invalid string: ill-formed UTF-8 byte at line 1 column 4"},
    {"[\"\xC3\xA9\",\"\xF0\x9F\x98\x80\",\"\xED\x9F\xBF\",\"\x7F\"]",
     "['\xC3\xA9','\xF0\x9F\x98\x80','\xED\x9F\xBF','\x7F']", "ok"},
    {"[\"\xED\xA0\x80\"]", "error: invalid string: ill-formed UTF-8 byte at line 1 column 4",
     "error: invalid string: ill-formed UTF-8 byte at line 1 column 4"},
    {"[\"\xC3\xA9\", x]", "error: invalid literal at line 1 column 8", "error: invalid literal at line 1 column 8"},
    {R"({"a":"abc)", "error: invalid string: missing closing quote at line 1 column 10",
     "error: invalid string: missing closing quote at line 1 column 10"},
    {R"(["0123456789abcdef\"x"])", "['0123456789abcdef\"x']", "ok"},
    {R"(["0123456789abcdef" x])", "error: invalid literal at line 1 column 21",
     "error: invalid literal at line 1 column 21"},
    {"[\"a\\nb\",\n \"c\", x]", "error: invalid literal at line 2 column 7", "error: invalid literal at line 2 column 7"},
    {"[01]", "error: expected `,` or `]` at line 1 column 3", "error: expected `,` or `]` at line 1 column 3"},
    {"[-0]", "[i0]", "ok"},
    {"[-]", "error: invalid number; expected digit after '-' at line 1 column 3",
     "error: invalid number; expected digit after '-' at line 1 column 3"},
    {"[-a]", "error: invalid number; expected digit after '-' at line 1 column 3",
     "error: invalid number; expected digit after '-' at line 1 column 3"},
    {"[1.5e3,1E2,0.25]", "[f1500.0,f100.0,f0.25]", "ok"},
    {"[18446744073709551615,18446744073709551616]", "[u18446744073709551615,f1.8446744073709552e19]", "ok"},
    {"[-9223372036854775808,-9223372036854775809]", "[i-9223372036854775808,f-9.223372036854776e18]", "ok"},
    {"[9999999999999999999,-999999999999999999,1234567890123456789]",
     "[u9999999999999999999,i-999999999999999999,u1234567890123456789]", "ok"},
    {"[1x]", "error: invalid literal at line 1 column 3", "error: invalid literal at line 1 column 3"},
    {"[12\n,x]", "error: invalid literal at line 2 column 2", "error: invalid literal at line 2 column 2"},
    {"[12\n]", "[u12]", "ok"},
    {"[tru]", "error: invalid literal at line 1 column 5", "error: invalid literal at line 1 column 5"},
    {"[truex]", "error: invalid literal at line 1 column 6", "error: invalid literal at line 1 column 6"},
    {"[nul]", "error: invalid literal at line 1 column 5", "error: invalid literal at line 1 column 5"},
    {"[null,false,true]", "[null,false,true]", "ok"},
    {"[1,\0]"sv, "error: expected value at line 1 column 4", "error: expected value at line 1 column 4"},
    {"{\"a\":\"x\0y\"}"sv,
     "error: invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at line 1 column 8",
     "error: invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at line 1 column 8"},
    {"\xEF\xBB\xBF[1]", "error: expected value at line 1 column 0", "error: expected value at line 1 column 0"},
    {R"({"a":)", "error: EOF while parsing a value at line 1 column 6", "error: EOF while parsing a value at line 1 column 6"},
    {"[", "error: EOF while parsing a list at line 1 column 2", "error: EOF while parsing a list at line 1 column 2"},
    {"", "error: EOF while parsing a value at line 1 column 1", "error: EOF while parsing a value at line 1 column 1"},
    {" \n ", "error: EOF while parsing a value at line 2 column 2", "error: EOF while parsing a value at line 2 column 2"},
    {R"("abc")", "'abc'", "ok"},
    {R"(")", "error: invalid string: missing closing quote at line 1 column 2",
     "error: invalid string: missing closing quote at line 1 column 2"},
    {"[1,2", "error: EOF while parsing a list at line 1 column 5", "error: EOF while parsing a list at line 1 column 5"},
    {R"({"a":1,)", "error: EOF while parsing an object at line 1 column 8",
     "error: EOF while parsing an object at line 1 column 8"},
    {"[\r\n\t1,\r\n x]", "error: invalid literal at line 3 column 2", "error: invalid literal at line 3 column 2"},
    {"[1 2]", "error: expected `,` or `]` at line 1 column 4", "error: expected `,` or `]` at line 1 column 4"},
    {"{1:2}", "error: key must be a string at line 1 column 2", "error: key must be a string at line 1 column 2"},
    {R"({"a" 1})", "error: expected `:` at line 1 column 6", "error: expected `:` at line 1 column 6"},
    {R"({"k":"v","k2":"\u00e9\ud83d\ude00"})", "{k:'v',k2:'\xC3\xA9\xF0\x9F\x98\x80'}", "ok"},
    {R"(["\ud800"])", "error: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 9",
     "error: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 9"},
    {"[1e400]", "error: number out of range at line 1 column 6", "error: number out of range at line 1 column 6"},
    {"{} \v", "error: trailing characters", "error: trailing characters"},
    {"[1] x", "error: trailing characters", "error: trailing characters"},
    {"{\"a\":[],\"b\":{\"c\":[{}]}} \n", "{a:[],b:{c:[{}]}}", "ok"},
    // One-letter escapes are decoded straight on; a key so decoded outlives the value after it.
    {R"({"k\"1\\":"v\/\b\f\n\r\t","k2":"{\"mls\":\"x\"}"})", "{k\"1\\:'v/\b\f\n\r\t',k2:'{\"mls\":\"x\"}'}", "ok"},
    {R"(["a\nb\u0041"])", "['a\nbA']", "ok"},
    {R"(["a\nb\x"])", "error: invalid string: forbidden character after backslash at line 1 column 8",
     "error: invalid string: forbidden character after backslash at line 1 column 8"},
    {"[\"a\\n\xC3\"]", "error: invalid string: ill-formed UTF-8 byte at line 1 column 7",
     "error: invalid string: ill-formed UTF-8 byte at line 1 column 7"},
    {"[\"a\\n\tb\"]",
     "error: invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 6",
     "error: invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 6"},
};

TEST(JsonTokens, EveryTokenReadsAndFailsAtItsPlace) {
  for (const TokenCase& c : kTokenCases) {
    EXPECT_EQ(walked_json(c.text), c.walked) << c.text;
    // Skipping must be as strict as reading: a fault inside a value nobody asked for still has to
    // be found, with the same message and position.
    EXPECT_EQ(skipped_json(c.text), c.skipped) << c.text;
  }
}

// Members are read straight on where they are plain (a key and its colon,
// a string without escapes, an integer that fits); whatever is read, and
// whatever fault is reported where, is the same as when each step is taken
// after a peek, which reads token by token.
TEST(JsonTokens, MembersReadStraightOnReadAsTokenByToken) {
  // Names the typed read used on all member values of a text. It is fixed per case and does not
  // follow the value, so the table can also ask for the wrong type, such as a string read on the
  // number 1.
  enum class As : std::uint8_t { String, View, U8, U64, I8, I64 };
  struct Case {
    std::string_view text;
    As as;
  };
  // No expected text is given, since the two ways of walking are compared with each other. The
  // rows set plain members beside ones that leave the plain path: escapes in keys and values,
  // white space around tokens, integers at and just past each limit, a fraction or exponent, and
  // texts that stop in the middle of a member.
  const Case cases[] = {
      {R"({"a":"x","b":"yz"})", As::String},
      {"{ \"a\" :\t\"x\" ,\n\"b\":\"y\" }", As::View},
      {R"({"a":"x\ty","b\u0041":"\u00e9"})", As::String},
      {"{\"caf\xC3\xA9\":\"\xC3\xA9t\xC3\xA9\"}", As::String},
      {"{\"a\":\"\xC3\"}", As::String},
      {"{\"a\":\"x\x01\"}", As::View},
      {R"({"a":"x)", As::String},
      {R"({"a":1})", As::String},
      {R"({"a":"1"})", As::U8},
      {R"({"a":255,"b":256})", As::U8},
      {R"({"a":0,"b":-0,"c":01})", As::U64},
      {R"({"a":18446744073709551615,"b":18446744073709551616})", As::U64},
      {R"({"a":-1})", As::U64},
      {R"({"a":1.5})", As::U64},
      {R"({"a":1e2})", As::I64},
      {R"({"a":-128,"b":127,"c":-129})", As::I8},
      {R"({"a":128})", As::I8},
      {R"({"a":9223372036854775807,"b":-9223372036854775808,"c":-9223372036854775809})", As::I64},
      {R"({"a":9223372036854775808})", As::I64},
      {R"({"a":- 1})", As::I64},
      {R"({"a":1x})", As::U64},
      {R"({"a":1,})", As::U64},
      {R"({"a":1 "b":2})", As::U64},
      {R"({"a" 1})", As::U64},
      {R"({"a":1,"a":2})", As::U64},
      {R"({"a":1}})", As::U64},
      {R"({,"a":1})", As::U64},
      {R"({"a":1,)", As::U64},
      {R"({"a")", As::U64},
      {R"({"a":)", As::U64},
      {"{\"a\":1,\n  \"b\":x}", As::U64},
      {R"({})", As::U64},
      {R"({ })", As::U64},
      {"{\"a\":\"\"}", As::String},
      {"{\"a\":\"0123456789abcdefghij\"}", As::View},
      {"{\"\":1}", As::I64},
  };
  // Reads one object member by member and returns what it saw, ending in a brace on success or in
  // an error. For {"a":255,"b":256} read as U8 that is a:255, followed by b: and the range error.
  // The return type is deduced, so each return has to give a std::string.
  auto walk = [](std::string_view text, As as, bool peek_first) {
    Reader r(text);
    std::string out;
    if (auto b = r.begin_object("a map"); !b) return "error: " + b.error().display();
    for (;;) {
      // The result is dropped on purpose: a peek may fail on a broken text, and the call after it
      // has to report that fault by itself, just as it does when nothing was peeked.
      if (peek_first) (void)r.peek();
      auto key = r.next_key();
      if (!key) return out + "error: " + key.error().display();
      if (!*key) break;
      out += std::string(**key) + ':';
      if (peek_first) (void)r.peek();
      std::string value;
      // Generic because the reads below return results of different types. It leaves either the
      // value or the error in value and says whether the walk may go on.
      auto read = [&](auto v) -> bool {
        if (!v) {
          value = "error: " + v.error().display();
          return false;
        }
        // Has to be decided at compile time: std::to_string takes no strings, so an ordinary if
        // would not compile for the string reads. The view is copied at once, before the reader
        // moves on.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*v)>, std::string> ||
                      std::is_same_v<std::remove_cvref_t<decltype(*v)>, std::string_view>) {
          value = "'" + std::string(*v) + "'";
        } else {
          value = std::to_string(*v);
        }
        return true;
      };
      bool ok = false;
      switch (as) {
        case As::String: ok = read(r.read_string()); break;
        case As::View: ok = read(r.read_string_view()); break;
        case As::U8: ok = read(r.read_unsigned(255, "u8")); break;
        case As::U64: ok = read(r.read_unsigned(UINT64_MAX, "u64")); break;
        case As::I8: ok = read(r.read_signed(-128, 127, "i8")); break;
        case As::I64: ok = read(r.read_signed(INT64_MIN, INT64_MAX, "i64")); break;
      }
      // Appended on failure too, so the members read before the fault and the fault itself both
      // take part in the comparison.
      out += value + ',';
      if (!ok) return out;
    }
    // Catches text after the object: {"a":1}} reads its member, reaches the end of the object and
    // fails only here.
    auto done = r.finish();
    return done ? out + "}" : out + "error: " + done.error().display();
  };
  for (const Case& c : cases) {
    const std::string straight = walk(c.text, c.as, false);
    EXPECT_EQ(straight, walk(c.text, c.as, true)) << c.text;
    // Each way out of walk leaves some text, even {} giving a single brace, so an empty result
    // would mean that two blank strings had been compared.
    EXPECT_FALSE(straight.empty()) << c.text;
  }
}

// Strings are scanned eight bytes a step, the last few bytes of the text one
// at a time: an escape, a control character, a quotation mark or a byte
// that is not UTF-8 is seen wherever it falls.
TEST(JsonTokens, StringsReadAlikeWhereverTheirSpecialByteFalls) {
  // raw is the spelling inside the quotation marks and read is what it decodes to. Since an empty
  // read marks a refusal, a special that decodes to nothing cannot be listed here.
  struct Special {
    std::string_view raw;
    std::string_view read;  // empty: refused
  };
  // The \n followed by 0xFF puts the bad byte behind an escape, so it must still be caught once
  // decoding has begun. The last entry has two escapes with nothing between them.
  const Special specials[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", ""},
                              {"\t", ""},     {"\x7F", "\x7F"},     {"\\n\xFF", ""},         {"\\/\\\\", "/\\"}};
  for (const Special& sp : specials) {
    // Length counts the plain characters beside the special, so the text is a little longer; 24 of
    // them fill three words of eight bytes.
    for (std::size_t length = 0; length <= 24; ++length) {
      // Includes at == length, where the special is the last thing before the closing quotation
      // mark.
      for (std::size_t at = 0; at <= length; ++at) {
        // Spaces after the string change how many bytes follow it. With none the string ends in
        // the last bytes of the text, which are taken one at a time; with the longest tail its end
        // can still fall within a full eight-byte step.
        for (std::string_view tail : {"", "   ", "            "}) {
          const std::string text =
              "\"" + std::string(at, 'a') + std::string(sp.raw) + std::string(length - at, 'b') + "\"" + std::string(tail);
          Reader r(text);
          auto v = r.read_string();
          if (sp.read.empty()) {
            EXPECT_FALSE(v) << text;
            continue;
          }
          ASSERT_TRUE(v) << text << ": " << v.error().display();
          // With length 3, at 1 and the \n escape, the text "a\nbb" must come back as a, a line
          // feed and two b's: plain parts on both sides are kept whole around the decoded one.
          EXPECT_EQ(*v, std::string(at, 'a') + std::string(sp.read) + std::string(length - at, 'b')) << text;
          // The reader must stand just after the closing quotation mark, with only the spaces of
          // the tail left; a scan that ran too far or stopped short would show here.
          EXPECT_TRUE(r.finish()) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrane::base::json
