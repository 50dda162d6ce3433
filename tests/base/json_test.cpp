/*
 * Pins down what the JSON reader, writer and codecs accept, refuse and print, down to the wording
 * of errors. Record tests go from text through read_sample to Sample::deserialize, where
 * read_record turns a member name or an array position into a field index. Reader tests call skip
 * or a typed read and then finish, because a value can be good while the text after it is not.
 * Writer tests append to a string they own and compare it with the exact text expected. Tables and
 * loops stream the input, length or depth into the check, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace kestrane::base::json {
namespace {

// A small record exercising every presence rule.
struct Sample {
  std::string name;                  // required
  std::optional<std::uint32_t> size; // optional: absent from an object is fine, an array must reach it
  std::uint8_t level = 3;            // defaulted
  std::optional<std::string> note;   // defaulted

  // The order here is a contract with deserialize: the index passed to its callback is a position
  // in this table, and the array form maps elements to fields in the same order. Moving an entry
  // means moving its case in the switch too.
  static constexpr Field kFields[] = {
      {"name"}, {"size", Presence::Optional}, {"level", Presence::Defaulted}, {"note", Presence::Defaulted}};
  static constexpr RecordLayout kLayout{"struct Sample", kFields};

  // read_record drives the reading and calls the lambda with the index of the field whose value
  // comes next; the lambda has to read exactly that value from the same reader. Fields that are
  // not met keep what Sample was built with, which is how level stays 3 for {"name":"x"}.
  static Result<Sample> deserialize(Reader& r) {
    std::optional<std::string> name;
    Sample s;
    auto done = read_record(r, kLayout, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: return read_into(r, name);
        case 1: return read_into(r, s.size);
        case 2: return read_into(r, s.level);
        // Stands for index 3, the last of the four fields. A fifth field added to kFields would
        // land here and be read into note unless it gets a case of its own.
        default: return read_into(r, s.note);
      }
    });
    if (!done) return std::unexpected(done.error());
    s.name = std::move(*name);
    return s;
  }
  // Members come out in the order of these calls, whatever order they were read in. level is
  // written even when it holds its default, so a record read without it prints "level":3.
  void serialize(Writer& w) const {
    w.begin_object();
    write_member(w, "name", name);
    write_member(w, "size", size);
    write_member(w, "level", level);
    write_member_if(w, "note", note);
    w.end_object();
  }
  // Compares all four members, which lets a test check that the object form and the array form of
  // one record give the same value.
  bool operator==(const Sample&) const = default;
};

// Goes through read_whole, so text left after the record is an error as well: {"name":"a"}{} fails
// with "trailing characters" although its first object is complete.
Result<Sample> read_sample(std::string_view text) {
  return read_whole(text, [](Reader& r) { return Sample::deserialize(r); });
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // The members are out of order, level is absent, and "other" is not in the layout: an unknown
  // member is passed over with its nested value, and the fields around it still read correctly.
  auto a = read_sample(R"({"note":"n","size":7,"name":"x","other":{"deep":[1,{"a":null}]}})");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->size, 7u);
  EXPECT_EQ(a->level, 3);
  EXPECT_EQ(a->note, "n");
  auto b = read_sample(R"(["x",7,3,"n"])");
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*a, *b);
  // name comes first although note did in the input, and the unknown member is gone: the output
  // follows serialize, not the source text.
  EXPECT_EQ(to_json(*a), R"({"name":"x","size":7,"level":3,"note":"n"})");
  auto c = read_sample(R"({"name":"x"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size, std::nullopt);
  // Two elements are the shortest array accepted. The null reaches size and leaves it empty, while
  // level and note are defaulted and may be cut off; one element less, ["x"], is refused in the
  // table of the next test.
  auto d = read_sample(R"(["x",null])");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->level, 3);
}

TEST(JsonRecord, Refusals) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Some rows differ by one detail. A second note is a duplicate even though both are null, so
  // presence is tracked by having been seen and not by value. A fifth array element is reported as
  // trailing characters, not as a bad length. 1.0 and 1e3 are floating point by their spelling, so
  // they are refused for a u32 despite being whole, and 1e3 is shown as 1000.0.
  const Case cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"size":1})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"note":null,"name":"a","note":null})", "duplicate field `note`"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
      {R"(["x"])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"(["x",1,2,"n",5])", "trailing characters"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","size":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"a","size":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"name":"a","level":256})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a"} x)", "trailing characters"},
      {R"({"name":"a"}{})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_sample(c.input);
    // Has to stop the test on an accepted input, because the next line asks for an error that
    // exists only after a refusal.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

// Values are converted as the reader comes to them, with no syntax check of the whole text
// beforehand. Both texts here are also broken further on, so a check made up front would report a
// different error.
TEST(JsonRecord, FirstFaultInDocumentOrderWins) {
  // A bad member value comes before the syntax error later in the text.
  auto r = read_sample(R"({"size":"x", oops)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: string \"x\", expected u32");
  // A duplicate is refused before its (malformed) value is looked at.
  r = read_sample(R"({"name":"a","name":tru)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "duplicate field `name`");
}

TEST(JsonReader, SyntaxErrorsAreRefused) {
  // The rows cover cut-off containers and literals, misplaced commas and colons, malformed
  // numbers, bad escapes, raw control characters, ill-formed UTF-8, a byte order mark, a lone
  // surrogate and a number too large for a double.
  std::vector<std::string> bad = {
      "",         "   ",      "{",        "[1,]",      "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]",
      "nul",      "tru",      "01",       "1.",        "-",          "\"\\x\"",   "\"a",   "\"\x01\"",
      "\"\xff\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\xef\xbb\xbf{}", "[\"\\ud800\"]", "1e400",
  };
  // The explicit lengths keep the NUL bytes: built from a plain literal, the string would end at
  // the first NUL and become the valid text {}. Here 3 counts two braces and the NUL, and 5 counts
  // the closing bracket after it.
  bad.push_back(std::string("{}\0", 3));
  bad.push_back(std::string("[1,\0]", 5));
  for (const auto& text : bad) {
    Reader r(text);
    auto v = r.skip();
    // finish runs only if skip succeeded. Both are needed, since skip reads one value and stops:
    // for {} followed by a NUL the value itself is complete and the fault lies after it.
    bool ok = v && r.finish();
    EXPECT_FALSE(ok) << "accepted: " << text;
  }
}

TEST(JsonReader, WhiteSpaceAroundWholeText) {
  Reader r(std::string_view(" \t\r\n{\"a\":[true,false,null,\"\\u00e9\\n\"]} \n\t\r "));
  ASSERT_TRUE(r.skip());
  EXPECT_TRUE(r.finish());
  // JSON white space is space, tab, line feed and carriage return. A vertical tab is none of
  // these, so skip takes the {} and finish then refuses what is left.
  Reader vt("{} \v");
  ASSERT_TRUE(vt.skip());
  EXPECT_FALSE(vt.finish());
}

TEST(JsonReader, IntegerRangesAreExact) {
  struct Case {
    const char* text;
    bool u64_ok;
    bool i64_ok;
  };
  // The rows stand on the edges of both types and one step past them: 18446744073709551615 is the
  // largest u64, and adding one must fail instead of wrapping to 0. -9223372036854775808 fits i64
  // only. 8.0 and 1E2 are whole numbers, but their spelling makes them floating point, so both
  // reads refuse them.
  const Case cases[] = {
      {"18446744073709551615", true, false}, {"18446744073709551616", false, false},
      {"9223372036854775807", true, true},   {"-9223372036854775808", false, true},
      {"-9223372036854775809", false, false}, {"0", true, true},
      {"8.0", false, false},                  {"1E2", false, false},
  };
  for (const auto& c : cases) {
    Reader a(c.text);
    EXPECT_EQ(bool(a.read_unsigned(UINT64_MAX, "u64")), c.u64_ok) << c.text;
    // A second reader is needed because a read moves through its text; the signed read has to
    // start from the first character again.
    Reader b(c.text);
    EXPECT_EQ(bool(b.read_signed(INT64_MIN, INT64_MAX, "i64")), c.i64_ok) << c.text;
  }
}

// Gives an empty array inside levels - 1 others: nested(3) is [[[]]].
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, DepthIsBoundedAt128) {
  // 127 levels are the most that pass and the 128th is refused. The pair sits right at the edge,
  // so a limit off by one in either direction fails the test.
  std::string ok_text = nested(127), deep_text = nested(128);
  Reader ok(ok_text);
  EXPECT_TRUE(ok.skip());
  Reader deep(deep_text);
  auto r = deep.skip();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("recursion limit exceeded"));
  // The enclosing record's own level counts.
  std::string text = "{\"name\":\"a\",\"x\":" + nested(126) + "}";
  // The object is one level and the arrays under the unknown member x add 126, which makes 127 and
  // passes. With one more array the total is 128 and the record is refused, so skipping an unknown
  // member goes on counting from the depth it starts at.
  EXPECT_TRUE(read_sample(text));
  text = "{\"name\":\"a\",\"x\":" + nested(127) + "}";
  EXPECT_FALSE(read_sample(text));
}

TEST(JsonReader, UnitVariants) {
  static constexpr std::string_view kNames[] = {"online", "away", "offline"};
  struct Case {
    const char* text;
    int index;  // -1: refused
    const char* error;  // checked when not null
  };
  const Case cases[] = {
      {R"("away")", 1, nullptr},
      {R"({"offline":null})", 2, nullptr},
      {R"( { "online" : null } )", 0, nullptr},
      {R"("\u0061way")", 1, nullptr},
      {R"("busy")", -1, "unknown variant `busy`, expected one of `online`, `away`, `offline`"},
      {R"("")", -1, "unknown variant ``, expected one of `online`, `away`, `offline`"},
      {R"({"away":1})", -1, "invalid type: integer `1`, expected unit"},
      {R"({1:null})", -1, "invalid type: integer `1`, expected variant identifier"},
      {R"({1.5:null})", -1, "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({1e999:null})", -1, "number out of range at line 1 column 6"},
      {R"({-1e999:null})", -1, "number out of range at line 1 column 7"},
      {R"({"away":1e999})", -1, "number out of range at line 1 column 13"},
      {R"({"away":null,"online":null})", -1, nullptr},
      {R"({"away":null,})", -1, nullptr},
      {R"({})", -1, nullptr},
      {R"(1)", -1, nullptr},
      {R"(null)", -1, nullptr},
      {R"(["away"])", -1, nullptr},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_unit_variant(kNames);
    if (c.index >= 0) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().display();
      EXPECT_EQ(*v, static_cast<std::size_t>(c.index));
      // Shows that the object form was consumed up to and including its closing brace; a read that
      // stopped after the null would leave text behind and fail here.
      EXPECT_TRUE(r.finish());
    } else {
      ASSERT_FALSE(v) << c.text;
      // Rows without a message pin only the refusal, which leaves the wording for those inputs
      // free to change.
      if (c.error) {
        EXPECT_EQ(v.error().display(), c.error) << c.text;
      }
    }
  }
  // With two names the message joins them by "or"; the list with "one of" used for three names
  // above is a separate form.
  static constexpr std::string_view kTwo[] = {"attachment", "snapshot"};
  Reader r("\"x\"");
  EXPECT_EQ(r.read_unit_variant(kTwo).error().display(), "unknown variant `x`, expected `attachment` or `snapshot`");
}

TEST(JsonWriter, EscapesExactlyAsSpecified) {
  std::string out;
  Writer w(out);
  w.string("\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\xe2\x80\x94");
  EXPECT_EQ(out, std::string("\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\x94\""));
  // The writer appends to this string, so it must be emptied between checks. The same writer goes
  // on being used, and no comma appears between values written at the top level.
  out.clear();
  w.string(std::string_view("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
  out.clear();
  w.string("\xff");  // not UTF-8: written as U+FFFD
  EXPECT_EQ(out, "\"\xef\xbf\xbd\"");
}

// Texts are scanned eight bytes a step (short ones in one go, with an
// overlapping last word): a character to escape (or a byte that is not
// UTF-8) is found wherever it falls, in values and member names alike.
TEST(JsonWriter, EscapesAtEveryOffsetOfALongText) {
  // Pairs of raw text and the form expected for it. The NUL needs its explicit length or it would
  // be an empty view, and the last pair is a valid two-byte character that has to come out
  // untouched at each offset.
  const std::pair<std::string_view, std::string_view> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string_view("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\xff", "\xef\xbf\xbd"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& [raw, escaped] : specials) {
    // Up to 70 characters gives eight full words and a remainder, besides the short lengths that
    // fit in one word or less. Length counts the special as one: with length 10 and at 3, the text
    // is three a's, the special and six tildes.
    for (std::size_t length = 1; length <= 70; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        const std::size_t after = length - at - 1;
        const std::string text = std::string(at, 'a') + std::string(raw) + std::string(after, '~');
        const std::string quoted = "\"" + std::string(at, 'a') + std::string(escaped) + std::string(after, '~') + "\"";
        std::string out;
        Writer w(out);
        w.string(text);
        EXPECT_EQ(out, quoted) << "length " << length << " offset " << at;
        out.clear();
        w.begin_object();
        // The name is written twice because the second one follows a comma: its text then starts
        // at another place in the output, and the separator must not be mistaken for part of the
        // name.
        w.key(text);
        w.null();
        w.key(text);
        w.null();
        w.end_object();
        EXPECT_EQ(out, "{" + quoted + ":null," + quoted + ":null}") << "length " << length << " offset " << at;
      }
    }
  }
}

TEST(JsonWriter, SeparatorsAndNumbers) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_int(18446744073709551615u);
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal and
  // the minus sign is applied only afterwards.
  w.signed_int(-9223372036854775807 - 1);
  // A whole double keeps its .0 so that it reads back as floating point. Of the values below, 1e16
  // and up and 1.5e-7 take an exponent, while -0.0001 stays in plain decimals.
  w.number(8.0);
  w.number(0.1);
  w.number(1e20);
  w.number(1.5e-7);
  w.number(-0.0001);
  w.number(1e16);
  w.number(123456789012345680.0);
  w.number(0.0);
  // An empty object needs a comma before it but has none inside, and closing it must bring back
  // the array's state so that the null after it gets a comma too.
  w.begin_object();
  w.end_object();
  w.null();
  w.end_array();
  w.key("b");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,-9223372036854775808,8.0,0.1,1e20,1.5e-7,-0.0001,1e16,1.2345678901234568e17,0.0,{},null],"b":false})");
}

// Each open container keeps its own separator state, past the levels kept
// in a word as well.
TEST(JsonWriter, SeparatorsAtEveryDepth) {
  // The object inside the arrays is one more level, so 63 fills 64 levels and 64 is the first to
  // go past them; 130 is more than twice that. Depth 1 gives [0,{"k":null},true].
  for (const std::size_t depth : {1u, 63u, 64u, 65u, 66u, 130u}) {
    std::string out;
    Writer w(out);
    std::string expected;
    for (std::size_t i = 0; i < depth; ++i) {
      w.begin_array();
      w.unsigned_int(i);
      // The comma belongs to whatever is opened next inside this array, either the next array or
      // the object at the bottom.
      expected += "[" + std::to_string(i) + ",";
    }
    w.begin_object();
    w.key("k");
    w.null();
    w.end_object();
    expected += "{\"k\":null}";
    for (std::size_t i = depth; i-- > 0;) {
      // Written after an inner container has closed, so its comma appears only if the outer level
      // still remembers that it already holds values.
      w.boolean(true);
      w.end_array();
      expected += ",true]";
    }
    EXPECT_EQ(out, expected) << depth;
  }
}

// A byte array is written into room made for its longest form and cut to
// what it took: at every length, what follows it starts right after it.
TEST(JsonWriter, ByteArraysEndWhereTheirTextEnds) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> bytes(n);
    // Cycles through three, one and two digits, so from two elements on the text is shorter than
    // the longest form and has to be cut. Four elements give [255,7,42,255], and none give [].
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 255 : i % 3 == 1 ? 7 : 42);
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("b");
    w.byte_array(bytes);
    w.key("after");
    w.boolean(true);
    w.end_object();
    std::string expected = "{\"b\":[";
    for (std::size_t i = 0; i < n; ++i) expected += (i ? "," : "") + std::to_string(bytes[i]);
    expected += "],\"after\":true}";
    EXPECT_EQ(out, expected) << n;
  }
}

// Writing into malloc'd text (what the host is handed) gives the same text
// as writing into a string, through its growth from empty: escapes, text
// that is not UTF-8, byte arrays cut back, long runs, raw values.
TEST(JsonWriter, MallocTextTakesTheSameText) {
  // Longer than three of the four reserves below by a wide margin, so those buffers have to grow
  // while the text is being written.
  const std::string long_text(5000, 'x');
  const std::vector<std::uint8_t> bytes = {0, 7, 42, 255, 100};
  // Takes the writer as auto& because the two writers are of different types; sharing the calls
  // guarantees that both are given the same sequence.
  auto write_all = [&](auto& w) {
    w.begin_object();
    w.key("s");
    w.string("a\"b\\c\n\x01\xff\xc3\xa9");
    w.member_name("long");
    w.string(long_text);
    w.key(std::string_view("k\0", 2));
    w.byte_array(bytes);
    w.key("n");
    w.begin_array();
    w.unsigned_int(18446744073709551615u);
    w.signed_int(-5);
    w.number(0.1);
    w.null();
    w.boolean(true);
    w.raw("{\"r\":1}");
    w.end_array();
    w.end_object();
  };
  std::string expected;
  Writer plain(expected);
  write_all(plain);
  for (const std::size_t reserve : {0u, 1u, 64u, 100000u}) {
    MallocText out(reserve);
    BasicWriter<MallocText> w(out);
    write_all(w);
    EXPECT_EQ(out.view(), expected) << "reserved " << reserve;
    // Releasing hands the block to the caller, who must free it with std::free, and leaves out
    // empty. The text is therefore compared through out.view() before this line and through the
    // block after it.
    const MallocBlock<char> r = out.release();
    EXPECT_TRUE(out.empty());
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(std::string_view(r.data, r.size), expected);
    EXPECT_GE(r.capacity, r.size);
    std::free(r.data);
  }
}

// A name checked when compiled is written as key() writes it, at every
// length the copy takes a different way, after a first member and not; a
// name made at run time is still escaped.
TEST(JsonWriter, MemberNamesWriteAsKeysDo) {
  // The plain names run through lengths on both sides of 4, 8 and 16, and two are much longer. The
  // last three are built from a string_view: a quotation mark and a tab need escaping, and the
  // two-byte letter does not.
  const MemberName names[] = {"",         "a",         "ab",           "abc",           "abcd",   "abcde",
                              "abcdefg",  "abcdefgh",  "abcdefghi",    "abcdefghijklmno", "abcdefghijklmnop",
                              "abcdefghijklmnopq",     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                              MemberName(std::string_view("a\"b")), MemberName(std::string_view("caf\xC3\xA9")),
                              MemberName(std::string_view("tab\there"))};
  for (const MemberName& name : names) {
    std::string by_key, by_name;
    Writer a(by_key), b(by_name);
    for (Writer* w : {&a, &b}) w->begin_object();
    // Two rounds cover a name right after the brace and one after a comma: for "ab" both writers
    // must give {"ab":1,"ab":1}.
    for (int i = 0; i < 2; ++i) {
      a.key(name.text());
      b.member_name(name);
      a.unsigned_int(1);
      b.unsigned_int(1);
    }
    for (Writer* w : {&a, &b}) w->end_object();
    EXPECT_EQ(by_name, by_key) << name.text();
  }
}

TEST(JsonWriter, FormatDoubleNeverThrows) {
  // JSON has no number for the infinities and NaN, yet they still get a text here. Finite values
  // use the shortest digits that read back to the same double, with no plus sign in the exponent.
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1e300, "-1e300"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_double(v), text);
}

TEST(JsonCodec, MapKeepsLaterValueAndVectorsRoundTrip) {
  Reader r(R"({"k":"1","j":"x","k":"2"})");
  auto m = read<std::map<std::string, std::string>>(r);
  ASSERT_TRUE(m);
  // A repeated key in a map replaces the earlier value, unlike a record, which refuses a repeated
  // field.
  EXPECT_EQ(m->at("k"), "2");
  EXPECT_EQ(m->size(), 2u);
  std::vector<std::uint8_t> bytes = {0, 255, 7};
  std::string text = to_json(bytes);
  EXPECT_EQ(text, "[0,255,7]");
  Reader back(text);
  EXPECT_EQ(read<std::vector<std::uint8_t>>(back).value(), bytes);
  Reader bad("[256]");
  EXPECT_FALSE(read<std::vector<std::uint8_t>>(bad));
}

// Every byte value, written and read back in a long run.
TEST(JsonCodec, EveryByteValueRoundTripsInALongRun) {
  std::vector<std::uint8_t> bytes;
  std::string expected = "[";
  for (int i = 0; i < 1000; ++i) {
    // 37 is odd, so 256 steps in a row go through all 256 byte values. Adding i / 256 shifts the
    // next block by one: i = 0 gives 0 and i = 256 gives 1, so the run does not simply repeat.
    const auto v = static_cast<std::uint8_t>(i * 37 + i / 256);
    bytes.push_back(v);
    expected += (i ? "," : "") + std::to_string(v);
  }
  expected += "]";
  const std::string text = to_json(bytes);
  EXPECT_EQ(text, expected);
  Reader r(text);
  EXPECT_EQ(read<std::vector<std::uint8_t>>(r).value(), bytes);
}

// Byte strings written compactly are read in one pass, every other form
// element by element: the bytes and the errors are the same either way, and
// positions after such a run still count from the start of the whole text.
TEST(JsonCodec, ByteStringsReadAlikeInEveryForm) {
  // bytes is empty where the read itself must fail, and error is then its message. Where bytes is
  // set, error is what finish says afterwards, with an empty text for success; [1]x reads as {1}
  // and fails only in finish.
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string_view error;
  };
  using B = std::vector<std::uint8_t>;
  const Case cases[] = {
      {"[]", B{}, ""},
      {"[0,9,10,99,100,199,200,255]", B{0, 9, 10, 99, 100, 199, 200, 255}, ""},
      {"[ 1 , 2 ]", B{1, 2}, ""},
      {"[1,\n2]", B{1, 2}, ""},
      {"[256]", std::nullopt, "invalid value: integer `256`, expected u8"},
      {"[1,2550]", std::nullopt, "invalid value: integer `2550`, expected u8"},
      {"[-1]", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {"[1.0]", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
      {"[\"1\"]", std::nullopt, "invalid type: string \"1\", expected u8"},
      {"[01]", std::nullopt, "expected `,` or `]` at line 1 column 3"},
      {"[1,]", std::nullopt, "trailing comma at line 1 column 4"},
      {"[1", std::nullopt, "EOF while parsing a list at line 1 column 3"},
      {"[", std::nullopt, "EOF while parsing a list at line 1 column 2"},
      {"[1]x", B{1}, "trailing characters"},
      {"[1]  ", B{1}, ""},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    auto bytes = read<std::vector<std::uint8_t>>(r);
    if (!c.bytes) {
      ASSERT_FALSE(bytes) << c.text;
      EXPECT_EQ(bytes.error().display(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(bytes) << c.text << ": " << bytes.error().display();
    EXPECT_EQ(*bytes, *c.bytes) << c.text;
    auto end = r.finish();
    EXPECT_EQ(end ? std::string() : end.error().display(), c.error) << c.text;
  }
  // A fault after a run, on its line and on the next.
  struct After {
    std::string_view text;
    std::string_view error;
  };
  // Columns start at 1 on each line. In the first text the x is the 18th character; in the second
  // the line feed comes after the run, in the third before it, so a run read in one pass must
  // neither lose the line count nor the characters it went over.
  const After after[] = {
      {R"({"a":[1,2,3],"b":x})", "invalid literal at line 1 column 18"},
      {"{\"a\":[1,2,3],\n\"b\":x}", "invalid literal at line 2 column 5"},
      {"{\"a\":\n[1,2,3],\"b\":x}", "invalid literal at line 2 column 13"},
  };
  for (const After& a : after) {
    Reader r(a.text);
    ASSERT_TRUE(r.begin_object("a map"));
    auto key = r.next_key();
    // Three checks in order: the read worked, there is a key and not the end of the object, and
    // its text is the one expected.
    ASSERT_TRUE(key && *key && **key == "a");
    ASSERT_TRUE(read<std::vector<std::uint8_t>>(r));
    key = r.next_key();
    ASSERT_TRUE(key && *key && **key == "b");
    auto v = r.skip();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), a.error) << a.text;
  }
}

// Compact runs are read two elements a word: elements of every digit count
// before a tail put the tail, a white-space element and each fault at every
// offset of a word, and each reads as it does alone.
TEST(JsonCodec, ByteRunsReadAlikeAtEveryOffset) {
  const std::uint8_t values[] = {0, 7, 42, 255, 100, 9, 10, 199};
  struct Tail {
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string_view error;
  };
  const Tail tails[] = {
      {"1,22,233,4,56,0]", std::vector<std::uint8_t>{1, 22, 233, 4, 56, 0}, ""},
      {" 5,6]", std::vector<std::uint8_t>{5, 6}, ""},
      {"256,1]", std::nullopt, "invalid value: integer `256`, expected u8"},
      {"1,1000]", std::nullopt, "invalid value: integer `1000`, expected u8"},
      {"3,-1,2]", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {"1.0]", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
      {"2,\"3\"]", std::nullopt, "invalid type: string \"3\", expected u8"},
  };
  for (std::size_t lead = 0; lead < 16; ++lead) {
    std::string head = "[";
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < lead; ++i) {
      // Steps of 3 through eight entries reach all of them before repeating, and adding lead
      // changes the starting point. With lead 2 the entries are 2 and 5, so the head is [42,9, and
      // the tail starts at offset 6.
      const std::uint8_t v = values[(i * 3 + lead) % 8];
      head += std::to_string(v) + ",";
      bytes.push_back(v);
    }
    for (const Tail& t : tails) {
      const std::string text = head + std::string(t.text);
      Reader r(text);
      auto read_back = read<std::vector<std::uint8_t>>(r);
      if (!t.bytes) {
        ASSERT_FALSE(read_back) << text;
        EXPECT_EQ(read_back.error().display(), t.error) << text;
        continue;
      }
      ASSERT_TRUE(read_back) << text << ": " << read_back.error().display();
      std::vector<std::uint8_t> expected = bytes;
      expected.insert(expected.end(), t.bytes->begin(), t.bytes->end());
      EXPECT_EQ(*read_back, expected) << text;
    }
    // A leading zero, refused where its next digit stands.
    const std::string text = head + "5,01]";
    Reader r(text);
    auto read_back = read<std::vector<std::uint8_t>>(r);
    ASSERT_FALSE(read_back) << text;
    // After the head come 5, the comma, 0 and 1, so the refused digit is the fourth character past
    // it. With no leading elements the text is [5,01] and the column is 5.
    EXPECT_EQ(read_back.error().display(), "expected `,` or `]` at line 1 column " + std::to_string(head.size() + 4))
        << text;
  }
}

}  // namespace
}  // namespace kestrane::base::json
