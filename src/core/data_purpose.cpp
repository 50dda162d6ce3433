/*
 * Reads and writes a DataPurpose as JSON, with the tag "p" choosing between two variants that each
 * carry one string. Writing puts the tag first, but reading accepts an object whose tag comes
 * anywhere, or an array with the tag in front. Since an object's members may come before the tag,
 * they are parked in slots and judged only after the closing brace. Both forms end in make, which
 * takes the variant index that read_tag returned.
 */
#include "core/data_purpose.h"

#include <optional>

namespace kestrane::core {
namespace {

using base::json::Error;
using base::json::Result;

constexpr std::string_view kExpecting = "internally tagged enum DataPurpose";
constexpr std::string_view kTag = "p";
// The index in this table is the variant number used throughout: kMembers, the slots, make and
// variant_expectation must all keep the same order.
constexpr std::string_view kVariants[] = {"attachment", "snapshot"};
constexpr std::string_view kMembers[] = {"hash", "doc"};

Result<std::size_t> read_tag(base::json::Reader& r) {
  // Peeking first lets a tag of another JSON type be refused as a wrong type before the variant
  // names are tried.
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != base::json::ValueKind::String) return std::unexpected(r.invalid_type("variant identifier"));
  return r.read_unit_variant(kVariants);
}

// The first occurrence of a variant member, kept until the tag is known.
struct PurposeSlot {
  // Three states: no value means the member has not been seen, an error means it was seen but was
  // not a readable string, and a string means it was read.
  std::optional<Result<std::string>> first;
  bool repeated = false;
};

DataPurpose make(std::size_t variant, std::string text) {
  if (variant == 0) return DataPurpose{DataPurpose::Attachment{std::move(text)}};
  return DataPurpose{DataPurpose::Snapshot{std::move(text)}};
}

std::string variant_expectation(std::size_t variant) {
  return variant == 0 ? "struct variant DataPurpose::Attachment with 1 element"
                      : "struct variant DataPurpose::Snapshot with 1 element";
}

}  // namespace

void DataPurpose::serialize(base::json::Writer& w) const {
  w.begin_object();
  w.key(kTag);
  if (const auto* a = std::get_if<Attachment>(&value)) {
    w.string(kVariants[0]);
    w.key(kMembers[0]);
    w.string(a->hash);
  } else {
    w.string(kVariants[1]);
    w.key(kMembers[1]);
    w.string(std::get<Snapshot>(value).doc);
  }
  w.end_object();
}

Result<DataPurpose> DataPurpose::deserialize(base::json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == base::json::ValueKind::Array) {
    if (auto b = r.begin_array(kExpecting); !b) return std::unexpected(b.error());
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(Error::invalid_length(0, kExpecting));
    auto tag = read_tag(r);
    if (!tag) return std::unexpected(tag.error());
    more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(Error::invalid_length(0, variant_expectation(*tag)));
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(Error(Error::Category::Syntax, std::string(base::json::kTrailingCharacters)));
    return make(*tag, std::move(*text));
  }

  if (*kind != base::json::ValueKind::Object) return std::unexpected(r.invalid_type(kExpecting));
  if (auto b = r.begin_object(kExpecting); !b) return std::unexpected(b.error());
  std::optional<std::size_t> tag;
  PurposeSlot slots[2];
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == kTag) {
      if (tag) return std::unexpected(Error::duplicate_field(kTag));
      auto t = read_tag(r);
      if (!t) return std::unexpected(t.error());
      tag = *t;
      continue;
    }
    // Maps the key to its variant number, with 2 standing for a key that belongs to neither
    // variant.
    std::size_t member = **key == kMembers[0] ? 0 : **key == kMembers[1] ? 1 : 2;
    if (member == 2 || slots[member].first) {
      if (member != 2) slots[member].repeated = true;
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    // Its value is judged only if the tag picks it: another variant's member is ignored.
    auto kind_here = r.peek();
    if (!kind_here) return std::unexpected(kind_here.error());
    if (*kind_here == base::json::ValueKind::String) {
      slots[member].first = r.read_string();
    } else {
      // The type error is built while the offending value is still next in the reader; the value
      // is then skipped so that the loop can reach the next key.
      slots[member].first = std::unexpected(r.invalid_type("a string"));
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
    }
  }
  if (!tag) return std::unexpected(Error::missing_field(kTag));
  // With the tag known, only its own slot counts. For {"hash":5,"p":"snapshot","doc":"d"} slot 0
  // holds a type error, but the tag picks slot 1, so the result is a Snapshot with "d".
  PurposeSlot& slot = slots[*tag];
  if (!slot.first) return std::unexpected(Error::missing_field(kMembers[*tag]));
  // A bad first value is reported ahead of a repeat of the same member.
  if (!*slot.first) return std::unexpected(slot.first->error());
  if (slot.repeated) return std::unexpected(Error::duplicate_field(kMembers[*tag]));
  return make(*tag, std::move(**slot.first));
}

Result<DataPurpose> DataPurpose::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) { return deserialize(r); });
}

}  // namespace kestrane::core
