#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "base/malloc_text.h"

namespace kestrane::base::json {

// A member name a writer puts down as it stands. A literal is checked when
// compiled: one with a character JSON would escape (or a byte past ASCII)
// does not compile. A name made at run time is checked as it is written.
class MemberName {
 public:
  template <std::size_t N>
  consteval MemberName(const char (&name)[N]) : text_(name, N - 1), checked_(true) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') throw "a member name that JSON would escape";
    }
  }
  explicit constexpr MemberName(std::string_view name) : text_(name), checked_(false) {}

  constexpr std::string_view text() const { return text_; }
  constexpr bool checked() const { return checked_; }

 private:
  std::string_view text_;
  bool checked_;
};

// Compact JSON output: no white space between tokens; strings escape only the
// quotation mark, the reverse solidus and characters below U+0020 (\b \t \n
// \f \r by name, the rest as \u00xx in lower case); everything else, U+007F
// and non-ASCII included, is written as UTF-8. A byte sequence that is not
// UTF-8 is written as U+FFFD so that the output is always valid JSON.
//
// Separators are placed by the writer: call key() before each member value.
// `Out` is the text written into: a std::string, or a MallocText when the
// text goes to the host as it stands.
template <class Out>
class BasicWriter {
 public:
  explicit BasicWriter(Out& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name; the member's value must follow.
  void key(std::string_view name);
  // The same for a name checked before (a literal, when compiled).
  void member_name(MemberName name);

  void null();
  void boolean(bool v);
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  // Finite values as the shortest text that reads back exactly; others as null.
  void number(double v);
  void string(std::string_view s);
  // An array of byte values, as unsigned_int would write each of them.
  void byte_array(std::span<const std::uint8_t> bytes);
  // A complete JSON value written elsewhere.
  void raw(std::string_view json);
  // A string of `length` characters that need no escaping (base64, say),
  // which `fill` writes straight into the output; the quotes are put here.
  void string_in_place(std::size_t length, FunctionRef<void(char*)> fill);

  Out& output() { return out_; }

 private:
  void before_value();
  // Whether the next value needs a comma before it; marks the container as holding one.
  bool take_separator();

  Out& out_;
  // One flag per open container: true once it holds an element. The first
  // 64 levels are bits of a word (no allocation for a whole document);
  // deeper ones go to `deep_`.
  void open_container();
  void close_container();
  static constexpr std::size_t kInlineLevels = 64;
  std::uint64_t has_element_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deep_;
  bool after_key_ = false;
};

extern template class BasicWriter<std::string>;
extern template class BasicWriter<MallocText>;
using Writer = BasicWriter<std::string>;

// Appends `s` as a JSON string (quotes included) with the escaping above.
void append_escaped(std::string& out, std::string_view s);

// The shortest text of a finite double that reads back exactly, always with
// a fraction or an exponent ("8.0", "0.1", "1e20", "1.5e-7").
std::string format_double(double v);

}  // namespace kestrane::base::json
