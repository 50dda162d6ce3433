// Key ids of the document records and the stored space index.

#include <fmt/format.h>

#include "base/json_reader.h"
#include "data_store/data_layer.h"

namespace kestrane::data_store {

// Joins the two names with one slash, so space "a" and doc "b" give "a/b". The allowed characters
// for both names leave out the slash, which lets load_doc_meta split such a key again without
// ambiguity.
std::string doc_key_id(std::string_view space, std::string_view doc) {
  std::string out(space);
  out += '/';
  out += doc;
  return out;
}

// The sequence number is written as 16 hex digits with leading zeros, so 26 ends the key as
// 000000000000001a. Sixteen digits hold the whole 64-bit range, and the fixed width makes text
// order the same as number order.
std::string delta_key_id(std::string_view space, std::string_view doc, std::uint64_t seq) {
  return fmt::format("{}/{}/{:016x}", space, doc, seq);
}

std::optional<std::uint64_t> parse_delta_seq(std::string_view key_id, std::string_view space, std::string_view doc) {
  // The 2 counts the slashes after the space and after the document: for "s" and "d" the number
  // starts at index 4.
  const std::size_t prefix = space.size() + doc.size() + 2;
  // At least one character must follow the prefix. This also keeps the indexing below and
  // rest.front() in bounds.
  if (key_id.size() <= prefix) return std::nullopt;
  if (key_id.substr(0, space.size()) != space || key_id[space.size()] != '/' ||
      key_id.substr(space.size() + 1, doc.size()) != doc || key_id[prefix - 1] != '/')
    return std::nullopt;
  std::string_view rest = key_id.substr(prefix);
  // One leading plus is accepted; a plus with no digits after it is refused by the next check.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Checked before the shift, which would push the top four bits out. Leading zeros cost
    // nothing, but a 17th significant digit is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

// The set is sorted and free of duplicates, so equal sets give equal text, such as
// {"docs":["a","b"]}.
std::string write_space_record(const std::set<std::string>& docs) {
  std::string out = "{\"docs\":[";
  bool first = true;
  for (const auto& d : docs) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, d);
  }
  out += "]}";
  return out;
}

namespace {

std::expected<void, std::string> read_names(base::json::Reader& r, std::set<std::string>& out) {
  if (auto b = r.begin_array("an array of names"); !b) return std::unexpected(b.error().display());
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error().display());
    if (!*more) return {};
    auto name = r.read_string("a name");
    if (!name) return std::unexpected(name.error().display());
    out.insert(std::move(*name));
  }
}

}  // namespace

// Takes two shapes, the object {"docs":["a"]} and the one-field array [["a"]]. An object without
// docs, or an empty array, reads as an empty set.
std::expected<std::set<std::string>, std::string> read_space_record(std::string_view json) {
  base::json::Reader r(json);
  std::set<std::string> docs;
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error().display());
  if (*kind == base::json::ValueKind::Array) {
    if (auto b = r.begin_array("a space record"); !b) return std::unexpected(b.error().display());
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error().display());
    if (*more) {
      if (auto n = read_names(r, docs); !n) return std::unexpected(n.error());
      // Asks once more after the only field, both to get past the closing bracket and to refuse a
      // second field.
      auto end = r.next_element();
      if (!end) return std::unexpected(end.error().display());
      if (*end) return std::unexpected(std::string("invalid length, expected a record of one field"));
    }
  } else {
    if (auto b = r.begin_object("a space record"); !b) return std::unexpected(b.error().display());
    bool seen = false;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error().display());
      if (!*key) break;
      if (**key == "docs") {
        // A repeated field is an error; without this check read_names would merge both lists into
        // one set.
        if (seen) return std::unexpected(base::json::Error::duplicate_field("docs").display());
        seen = true;
        if (auto n = read_names(r, docs); !n) return std::unexpected(n.error());
      } else if (auto s = r.skip(); !s) {
        return std::unexpected(s.error().display());
      }
    }
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error().display());
  return docs;
}

}  // namespace kestrane::data_store
