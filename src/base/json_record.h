#pragma once

// Reading and writing records (structs) under the house JSON rules:
//
//   constexpr json::Field kFields[] = {{"mime_type"}, {"file_size"}, {"width", json::Presence::Defaulted}};
//   constexpr json::RecordLayout kLayout{"struct MediaMetadata", kFields};
//
//   json::Result<MediaMetadata> MediaMetadata::deserialize(json::Reader& r) {
//     std::optional<std::string> mime; ...
//     auto done = json::read_record(r, kLayout, [&](std::size_t i) -> json::Result<void> {
//       switch (i) {
//         case 0: return json::read_into(r, mime);
//         ...
//       }
//     });
//     if (!done) return std::unexpected(done.error());
//     ...
//   }
//
// read_record takes the object form (members in any order, unknown names
// skipped, a repeated name refused before its value is read, missing members
// named in declared order) and the array form (values in declared order,
// "invalid length", surplus values refused) and calls back for each member
// present. Scalars, texts, optionals, lists, maps and types with a static
// `deserialize(Reader&)` / member `serialize(Writer&)` go through read<T> and
// write(); null for an optional means absent.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/function_ref.h"
#include "base/json_error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kestrane::base::json {

enum class Presence : std::uint8_t {
  Required,   // refused when missing, in either form
  Optional,   // absent when missing from an object; an array must still reach it
  Defaulted,  // takes its default when missing, in either form
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

struct RecordLayout {
  std::string_view expecting;  // "struct Message": the expected part of invalid-type errors
  std::span<const Field> fields;
};

// The array form's expectation: "struct Message with 18 elements".
std::string length_expectation(const RecordLayout& layout);

// Reads one record at the reader's position, calling `read_field(i)` for each
// member present; the callback reads (or skips) the value itself.
Result<void> read_record(Reader& r, const RecordLayout& layout, FunctionRef<Result<void>(std::size_t)> read_field);

// Reads a whole text with `read`, then refuses anything but white space after it.
template <class F>
auto read_whole(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

// ---- value codecs ----------------------------------------------------------

template <class T, class = void>
struct Codec;

template <class T>
Result<T> read(Reader& r) {
  return Codec<T>::read(r);
}

template <class T>
Result<void> read_into(Reader& r, T& out) {
  auto v = Codec<T>::read(r);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Reads a required member of a type with no empty value into a slot that
// stays empty until the member is seen (null is refused like any other
// value of the wrong type).
template <class T>
Result<void> read_required(Reader& r, std::optional<T>& slot) {
  auto v = Codec<T>::read(r);
  if (!v) return std::unexpected(v.error());
  slot.emplace(std::move(*v));
  return {};
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Writes a member: its name, then its value.
template <class T>
void write_member(Writer& w, MemberName name, const T& v) {
  w.member_name(name);
  Codec<T>::write(w, v);
}

// Writes a member only when the optional holds a value.
template <class T>
void write_member_if(Writer& w, MemberName name, const std::optional<T>& v) {
  if (!v) return;
  w.member_name(name);
  Codec<T>::write(w, *v);
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

template <>
struct Codec<bool> {
  static Result<bool> read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(Reader& r) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = r.read_unsigned(std::numeric_limits<T>::max(), integer_name<T>());
      if (!v) return std::unexpected(v.error());
      return static_cast<T>(*v);
    } else {
      auto v = r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>());
      if (!v) return std::unexpected(v.error());
      return static_cast<T>(*v);
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>)
      w.unsigned_int(v);
    else
      w.signed_int(v);
  }
};

template <>
struct Codec<double> {
  static Result<double> read(Reader& r) { return r.read_double(); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Reader& r) {
    auto null = r.consume_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<T>();
    auto v = Codec<T>::read(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(Reader& r) {
    if (auto b = r.begin_array("a sequence"); !b) return std::unexpected(b.error());
    std::vector<T> out;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto v = Codec<T>::read(r);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// Byte strings, the commonest array: read in one pass when written
// compactly, element by element otherwise (with the same errors).
template <>
struct Codec<std::vector<std::uint8_t>> {
  static Result<std::vector<std::uint8_t>> read(Reader& r) {
    if (auto plain = r.read_plain_bytes()) return std::move(*plain);
    if (auto b = r.begin_array("a sequence"); !b) return std::unexpected(b.error());
    std::vector<std::uint8_t> out;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto v = Codec<std::uint8_t>::read(r);
      if (!v) return std::unexpected(v.error());
      out.push_back(*v);
    }
  }
  static void write(Writer& w, const std::vector<std::uint8_t>& v) { w.byte_array(v); }
};

// A text-keyed map; a key given twice keeps its later value.
template <class T, class Cmp, class Alloc>
struct Codec<std::map<std::string, T, Cmp, Alloc>> {
  using Map = std::map<std::string, T, Cmp, Alloc>;
  static Result<Map> read(Reader& r) {
    if (auto b = r.begin_object("a map"); !b) return std::unexpected(b.error());
    Map out;
    while (true) {
      auto k = r.next_key();
      if (!k) return std::unexpected(k.error());
      if (!*k) return out;
      std::string key(**k);
      auto v = Codec<T>::read(r);
      if (!v) return std::unexpected(v.error());
      out.insert_or_assign(std::move(key), std::move(*v));
    }
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
};

// Unit enumerations named in JSON: specialise NamedEnum<E> with
// `static constexpr std::string_view kNames[]` in value order. They are
// written as the name and read from the name or {"Name": null}.
template <class E>
struct NamedEnum;

template <class E>
concept HasEnumNames = std::is_enum_v<E> && requires { NamedEnum<E>::kNames; };

template <HasEnumNames E>
std::string_view enum_name(E v) {
  return NamedEnum<E>::kNames[static_cast<std::size_t>(v)];
}

template <class E>
struct Codec<E, std::enable_if_t<HasEnumNames<E>>> {
  static Result<E> read(Reader& r) {
    auto i = r.read_unit_variant(NamedEnum<E>::kNames);
    if (!i) return std::unexpected(i.error());
    return static_cast<E>(*i);
  }
  static void write(Writer& w, E v) { w.string(enum_name(v)); }
};

// Records and other types that bring their own reader and writer.
template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<decltype(T::deserialize(std::declval<Reader&>())), Result<T>>>> {
  static Result<T> read(Reader& r) { return T::deserialize(r); }
  static void write(Writer& w, const T& v) { v.serialize(w); }
};

}  // namespace kestrane::base::json
