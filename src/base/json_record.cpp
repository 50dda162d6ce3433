/*
 * Reads one record from a pull reader, using a table of fields to decide which member comes next
 * and a callback to consume its value. The next value's kind picks the path: an object is matched
 * by name, an array by position, and another kind gives an invalid-type error. The first failure
 * from the reader or the callback ends the read and is passed up.
 */
#include "base/json_record.h"

#include <bitset>

#include <fmt/format.h>

#include "base/panic.h"

namespace kestrane::base::json {

namespace {
// Sizes the set of seen members; a layout with more fields trips the assertion in read_record.
constexpr std::size_t kMaxFields = 256;
}

std::string length_expectation(const RecordLayout& layout) {
  std::size_t n = layout.fields.size();
  return fmt::format("{} with {} element{}", layout.expecting, n, n == 1 ? "" : "s");
}

Result<void> read_record(Reader& r, const RecordLayout& layout, FunctionRef<Result<void>(std::size_t)> read_field) {
  KESTRANE_ASSERT(layout.fields.size() <= kMaxFields);
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == ValueKind::Object) {
    if (auto b = r.begin_object(layout.expecting); !b) return b;
    std::bitset<kMaxFields> seen;
    const std::size_t n = layout.fields.size();
    // Members mostly come in declared order: the search starts after the
    // last one found (names are unique, so where it starts changes nothing).
    std::size_t from = 0;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // Circular search, at most n steps: with 3 fields and from = 2, a key naming field 0 is
      // tried against 2, then 0. looked == n means no field matched.
      std::size_t i = from, looked = 0;
      for (; looked < n && layout.fields[i].name != **key; ++looked) i = i + 1 == n ? 0 : i + 1;
      if (looked == n) {
        // The value must be consumed even when its name is unknown, or next_key would be called
        // too early.
        if (auto s = r.skip(); !s) return s;
        continue;
      }
      from = i + 1 == n ? 0 : i + 1;
      if (seen[i]) return std::unexpected(Error::duplicate_field(layout.fields[i].name));
      seen[i] = true;
      if (auto v = read_field(i); !v) return v;
    }
    for (std::size_t i = 0; i < layout.fields.size(); ++i)
      if (layout.fields[i].presence == Presence::Required && !seen[i])
        return std::unexpected(Error::missing_field(layout.fields[i].name));
    return {};
  }

  if (*kind == ValueKind::Array) {
    if (auto b = r.begin_array(layout.expecting); !b) return b;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // Trailing defaulted fields may be left out. The error carries the index of the first
        // field that may not: with Required, Defaulted, Required and one element, i is 1 and the
        // length reported is 2.
        for (std::size_t j = i; j < layout.fields.size(); ++j)
          if (layout.fields[j].presence != Presence::Defaulted)
            return std::unexpected(Error::invalid_length(j, length_expectation(layout)));
        return {};
      }
      if (auto v = read_field(i); !v) return v;
    }
    // Needed even after the last field, since this call consumes the closing bracket.
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(Error(Error::Category::Syntax, std::string(kTrailingCharacters)));
    return {};
  }

  return std::unexpected(r.invalid_type(layout.expecting));
}

}  // namespace kestrane::base::json
