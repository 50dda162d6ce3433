/*
 * Builds, reads, compares and prints the engine's dynamic value, a variant whose binary, string,
 * list and map forms sit behind shared pointers to const data. Copying such a value therefore
 * shares its contents, and equality can stop early when two values point to the same payload.
 * Lists and maps hold further values, so comparison and printing recurse through them. The numeric
 * indexes passed to the factories, the accessors and equality must keep matching the order of the
 * variant's alternatives.
 */
#include "engine/common/value.h"

#include <algorithm>
#include <cmath>

#include "engine/common/fault.h"

namespace vorn {

VornValue VornValue::from_bytes(kestrane::base::Bytes bytes) {
  return VornValue(Payload(std::in_place_index<4>, std::make_shared<const VornBinaryValue>(VornBinaryValue{std::move(bytes)})));
}

VornValue VornValue::from_str(std::string_view text) { return from_string(std::string(text)); }

VornValue VornValue::from_string(std::string text) {
  return VornValue(Payload(std::in_place_index<5>, std::make_shared<const VornStringValue>(VornStringValue{std::move(text)})));
}

VornValue VornValue::from_list(std::vector<VornValue> values) {
  return VornValue(Payload(std::in_place_index<6>, std::make_shared<const VornListValue>(VornListValue{std::move(values)})));
}

// Takes the pointer as it is, without a copy. It must not be null, since as_map dereferences it
// unchecked.
VornValue VornValue::from_map(std::shared_ptr<const VornMapValue> map) {
  return VornValue(Payload(std::in_place_index<7>, std::move(map)));
}

// These accessors do not convert: std::get throws std::bad_variant_access when the value is of
// another kind, so check kind() first. The references last only while some value still shares the
// payload.
const kestrane::base::Bytes& VornValue::as_binary() const { return std::get<4>(v_)->bytes; }
const std::string& VornValue::as_string() const { return std::get<5>(v_)->text; }
const std::vector<VornValue>& VornValue::as_list() const { return std::get<6>(v_)->values; }
const VornMapValue& VornValue::as_map() const { return *std::get<7>(v_); }

bool operator==(const VornValue& a, const VornValue& b) {
  // Kinds are never mixed, so the integer 1 and the double 1.0 are unequal.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case VornValue::Kind::Null: return true;
    case VornValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case VornValue::Kind::Double: {
      double x = a.as_double(), y = b.as_double();
      // NaN counts as equal to NaN, unlike in plain C++. Without this, a list holding NaN would
      // equal itself through the pointer test below but differ from an identical list stored
      // elsewhere. 0.0 and -0.0 are equal.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case VornValue::Kind::I64: return a.as_i64() == b.as_i64();
    case VornValue::Kind::Binary:
      return std::get<4>(a.v_) == std::get<4>(b.v_) || a.as_binary() == b.as_binary();
    case VornValue::Kind::String:
      return std::get<5>(a.v_) == std::get<5>(b.v_) || a.as_string() == b.as_string();
    case VornValue::Kind::List: {
      if (std::get<6>(a.v_) == std::get<6>(b.v_)) return true;
      const auto &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case VornValue::Kind::Map: {
      if (std::get<7>(a.v_) == std::get<7>(b.v_)) return true;
      const auto &x = a.as_map().entries, &y = b.as_map().entries;
      // Keys are unique, so with equal sizes it is enough to find each entry of x in y: {a, b}
      // against {a, c} fails at b, and y cannot hold an extra key unnoticed.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !(v == it->second)) return false;
      }
      return true;
    }
    case VornValue::Kind::Container: return a.as_container() == b.as_container();
  }
  return false;
}

std::shared_ptr<const VornMapValue> VornMapValue::from_entries(
    std::vector<std::pair<std::string, VornValue>> entries) {
  auto map = std::make_shared<VornMapValue>();
  map->entries.reserve(entries.size());
  // A later duplicate replaces an earlier one: ("a", 1) followed by ("a", 2) leaves a = 2. The
  // reserved size is then merely more than needed.
  for (auto& [k, v] : entries) map->entries.insert_or_assign(std::move(k), std::move(v));
  return map;
}

std::unordered_map<std::string, VornValue> VornMapValue::from_internal_map(
    const std::unordered_map<InternalString, VornValue>& map) {
  std::unordered_map<std::string, VornValue> out;
  out.reserve(map.size());
  // Each key is copied into a string of its own, while a value with a shared payload only gains
  // another owner.
  for (const auto& [k, v] : map) out.emplace(std::string(k.as_str()), v);
  return out;
}

// Gives the entries in ascending byte order of their keys ("Z" before "a"), since the hash map's
// own order is unspecified. The pointers lead into the map, which must outlive the result and keep
// its entries meanwhile.
std::vector<const std::pair<const std::string, VornValue>*> sorted_entries(const VornMapValue& map) {
  std::vector<const std::pair<const std::string, VornValue>*> out;
  out.reserve(map.entries.size());
  for (const auto& e : map.entries) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// Gives the value of an empty container. A tree shows as an empty list, like both list kinds, and
// a counter starts as a double, not an integer. An unknown kind has no default and ends in the
// fault below.
VornValue default_value(ContainerType type) {
  switch (type.kind()) {
    case ContainerType::Kind::Text: return VornValue::from_str("");
    case ContainerType::Kind::Map: return VornValue::from_map(std::make_shared<const VornMapValue>());
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
    case ContainerType::Kind::Tree: return VornValue::from_list({});
    case ContainerType::Kind::Counter: return VornValue::from_double(0.0);
    case ContainerType::Kind::Unknown: break;
  }
  fault(kUnreachable);
}

void debug_fmt(DebugFmt& f, const VornBinaryValue& v) { f.tuple("VornBinaryValue").field(v.bytes).finish(); }
void debug_fmt(DebugFmt& f, const VornStringValue& v) { f.tuple("VornStringValue").field(v.text).finish(); }
void debug_fmt(DebugFmt& f, const VornListValue& v) { f.tuple("VornListValue").field(v.values).finish(); }
void debug_fmt(DebugFmt& f, const VornMapValue& v) { f.tuple("VornMapValue").field(v.entries).finish(); }

void debug_fmt(DebugFmt& f, const VornValue& v) {
  // Prints two nested names, as in String(VornStringValue("ab")). It must be given the bare
  // contents: passing the map payload itself instead of its entries would print "VornMapValue"
  // twice, because that type's own debug_fmt adds the name.
  auto wrapped = [&](const char* variant, const char* payload, const auto& inner) {
    f.tuple(variant).field(debug_with([&](DebugFmt& g) { g.tuple(payload).field(inner).finish(); })).finish();
  };
  switch (v.kind()) {
    case VornValue::Kind::Null: f.write("Null"); return;
    case VornValue::Kind::Bool: f.tuple("Bool").field(v.as_bool()).finish(); return;
    case VornValue::Kind::Double: f.tuple("Double").field(v.as_double()).finish(); return;
    case VornValue::Kind::I64: f.tuple("I64").field(v.as_i64()).finish(); return;
    case VornValue::Kind::Binary: wrapped("Binary", "VornBinaryValue", v.as_binary()); return;
    case VornValue::Kind::String: wrapped("String", "VornStringValue", v.as_string()); return;
    case VornValue::Kind::List: wrapped("List", "VornListValue", v.as_list()); return;
    case VornValue::Kind::Map: wrapped("Map", "VornMapValue", v.as_map().entries); return;
    case VornValue::Kind::Container: f.tuple("Container").field(v.as_container()).finish(); return;
  }
}

}  // namespace vorn
