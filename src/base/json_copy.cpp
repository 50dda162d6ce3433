/*
 * Streams a JSON value from reader to writer without building a tree. The peeked kind picks the
 * typed read, and its result goes straight to the matching write. Arrays and objects call
 * copy_value again for each member, so the call stack grows with the nesting. A read error stops
 * the copy at once and is passed up, leaving the writer with whatever was already written.
 */
#include "base/json_copy.h"

#include <cstdint>
#include <limits>

namespace kestrane::base::json {

Result<void> copy_value(Reader& r, Writer& w) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null: {
      w.null();
      return r.read_null();
    }
    case ValueKind::Bool: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      w.boolean(*v);
      return {};
    }
    case ValueKind::Unsigned: {
      // The full range is allowed, so the copy adds no limit of its own.
      auto v = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return std::unexpected(v.error());
      w.unsigned_int(*v);
      return {};
    }
    case ValueKind::Signed: {
      auto v = r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
      if (!v) return std::unexpected(v.error());
      w.signed_int(*v);
      return {};
    }
    case ValueKind::Float: {
      auto v = r.read_double();
      if (!v) return std::unexpected(v.error());
      w.number(*v);
      return {};
    }
    case ValueKind::String: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      w.string(*v);
      return {};
    }
    case ValueKind::Array: {
      if (auto ok = r.begin_array("an array"); !ok) return ok;
      w.begin_array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // On failure the array is left open in the writer, so its output is unusable after an
        // error.
        if (auto ok = copy_value(r, w); !ok) return ok;
      }
      w.end_array();
      return {};
    }
    case ValueKind::Object: {
      if (auto ok = r.begin_object("an object"); !ok) return ok;
      w.begin_object();
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        // This tests whether a key came at all, not its text, so an empty key is still copied.
        if (!*key) break;
        w.key(**key);
        if (auto ok = copy_value(r, w); !ok) return ok;
      }
      w.end_object();
      return {};
    }
  }
  return {};
}

}  // namespace kestrane::base::json
