#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/common/array_vec.h"

// Diagnostic text forms of engine records. They appear in fault messages and
// some error texts and are never parsed back. A type takes part by providing
// `void debug_fmt(DebugFmt&, const T&)` in its namespace; records use the
// builders below, which write the usual structural form (`Name { a: 1 }`,
// `Name(x)`, `[..]`, `{k: v}`) or, with the alternate flag, the multi-line one.

namespace vorn {

class DebugFmt {
 public:
  explicit DebugFmt(std::string& out, bool alternate = false) : out_(out), alternate_(alternate) {}

  bool alternate() const { return alternate_; }
  void write(std::string_view s) { out_.append(s); }
  std::string& out() { return out_; }

  template <class T>
  void value(const T& v);

  class Record;
  class Tuple;
  class Seq;

  Record record(std::string_view name);
  Tuple tuple(std::string_view name);
  Seq list();
  Seq map();

 // Used by the builders: the separator before an entry, and the closing.
  void open_entry(bool first, bool spaced);
  void close_entries(char close, bool spaced);
  template <class T>
  void entry(bool first, bool spaced, const T& v) {
    open_entry(first, spaced);
    ++indent_;
    value(v);
    --indent_;
  }

 private:
  std::string& out_;
  bool alternate_;
  int indent_ = 0;
};

// A debug form written by a function, for nesting hand-written forms.
template <class F>
struct DebugWith {
  F fn;
};
template <class F>
DebugWith<F> debug_with(F fn) {
  return {std::move(fn)};
}
template <class F>
void debug_fmt(DebugFmt& f, const DebugWith<F>& d) {
  d.fn(f);
}

class DebugFmt::Record {
 public:
  explicit Record(DebugFmt& f) : f_(f) {}
  template <class T>
  Record& field(std::string_view name, const T& v) {
    if (!any_) f_.write(" {");
    f_.entry(!any_, true, debug_with([&](DebugFmt& g) {
      g.write(name);
      g.write(": ");
      g.value(v);
    }));
    any_ = true;
    return *this;
  }
  void finish() {
    if (any_) f_.close_entries('}', true);
  }

 private:
  DebugFmt& f_;
  bool any_ = false;
};

class DebugFmt::Tuple {
 public:
  explicit Tuple(DebugFmt& f) : f_(f) {}
  template <class T>
  Tuple& field(const T& v) {
    if (!any_) f_.write("(");
    f_.entry(!any_, false, v);
    any_ = true;
    return *this;
  }
  void finish() {
    if (any_) f_.close_entries(')', false);
  }

 private:
  DebugFmt& f_;
  bool any_ = false;
};

class DebugFmt::Seq {
 public:
  Seq(DebugFmt& f, char open, char close) : f_(f), close_(close) { f_.out().push_back(open); }
  template <class T>
  Seq& entry(const T& v) {
    f_.entry(!any_, false, v);
    any_ = true;
    return *this;
  }
  template <class K, class V>
  Seq& entry(const K& k, const V& v) {
    f_.entry(!any_, false, debug_with([&](DebugFmt& g) {
      g.value(k);
      g.write(": ");
      g.value(v);
    }));
    any_ = true;
    return *this;
  }
  void finish() {
    if (any_) {
      f_.close_entries(close_, false);
    } else {
      f_.out().push_back(close_);
    }
  }

 private:
  DebugFmt& f_;
  char close_;
  bool any_ = false;
};

// Text in double quotes with the usual escapes.
void debug_quoted(std::string& out, std::string_view text);
// Shortest text that reads back to the same double, always with a fraction or
// an exponent: 1.0, 0.5, 1e16, 1e-5, NaN, inf.
void debug_double(std::string& out, double v);

inline void debug_fmt(DebugFmt& f, bool v) { f.write(v ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void debug_fmt(DebugFmt& f, T v) {
  fmt::format_to(std::back_inserter(f.out()), "{}", v);
}
inline void debug_fmt(DebugFmt& f, double v) { debug_double(f.out(), v); }
inline void debug_fmt(DebugFmt& f, std::string_view v) { debug_quoted(f.out(), v); }
inline void debug_fmt(DebugFmt& f, const std::string& v) { debug_quoted(f.out(), v); }
inline void debug_fmt(DebugFmt& f, const char* v) { debug_quoted(f.out(), v); }

template <class T>
void debug_fmt(DebugFmt& f, const std::optional<T>& v) {
  if (!v) {
    f.write("None");
  } else {
    f.tuple("Some").field(*v).finish();
  }
}
template <class T>
void debug_fmt(DebugFmt& f, std::span<const T> v) {
  auto s = f.list();
  for (const T& x : v) s.entry(x);
  s.finish();
}
template <class T>
void debug_fmt(DebugFmt& f, const std::vector<T>& v) {
  debug_fmt(f, std::span<const T>(v));
}
inline void debug_fmt(DebugFmt& f, CapacityError) { f.write("CapacityError"); }
// ArrayVec { vec: [..] }
template <class T, std::size_t N>
void debug_fmt(DebugFmt& f, const ArrayVec<T, N>& v) {
  f.record("ArrayVec").field("vec", v.span()).finish();
}
template <class K, class V, class... R>
void debug_fmt(DebugFmt& f, const std::unordered_map<K, V, R...>& m) {
  auto s = f.map();
  for (const auto& [k, v] : m) s.entry(k, v);
  s.finish();
}
template <class K, class V, class... R>
void debug_fmt(DebugFmt& f, const std::map<K, V, R...>& m) {
  auto s = f.map();
  for (const auto& [k, v] : m) s.entry(k, v);
  s.finish();
}

template <class T>
void DebugFmt::value(const T& v) {
  debug_fmt(*this, v);
}

template <class T>
std::string debug_string(const T& v, bool alternate = false) {
  std::string out;
  DebugFmt f(out, alternate);
  f.value(v);
  return out;
}

// fmt support for types whose display text is `to_string(v)`. The text is
// built in full and written as it is; width and fill requests do not apply.
struct PlainTextFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
};

}  // namespace vorn

#define VORN_DISPLAY_FORMATTER(Type)                                             \
  template <>                                                                    \
  struct fmt::formatter<Type> : ::vorn::PlainTextFormatter {                     \
    auto format(const Type& v, fmt::format_context& ctx) const {                 \
      std::string text = to_string(v);                                           \
      return std::copy(text.begin(), text.end(), ctx.out());                     \
    }                                                                            \
  }
