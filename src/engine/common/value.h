#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "engine/common/container_id.h"
#include "engine/common/debug.h"

namespace vorn {

struct VornBinaryValue;
struct VornStringValue;
struct VornListValue;
struct VornMapValue;

// The engine's dynamic value. Binary, String, List and Map payloads are
// immutable and shared by an atomically counted reference, so a value stays
// small and copies are cheap on any thread.
class VornValue {
 public:
  // Declared in this order; a value's kind is dispatched on it.
  enum class Kind : std::uint8_t { Null, Bool, Double, I64, Binary, String, List, Map, Container };

  VornValue() = default;
  static VornValue null() { return {}; }
  static VornValue from_bool(bool v) { return VornValue(Payload(std::in_place_index<1>, v)); }
  static VornValue from_double(double v) { return VornValue(Payload(std::in_place_index<2>, v)); }
  static VornValue from_i64(std::int64_t v) { return VornValue(Payload(std::in_place_index<3>, v)); }
  static VornValue from_bytes(kestrane::base::Bytes bytes);
  static VornValue from_str(std::string_view text);
  static VornValue from_string(std::string text);
  static VornValue from_list(std::vector<VornValue> values);
  static VornValue from_map(std::shared_ptr<const VornMapValue> map);
  static VornValue from_container(ContainerID id) { return VornValue(Payload(std::in_place_index<8>, std::move(id))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors for the payload of the value's own kind (checked by the caller).
  bool as_bool() const { return std::get<1>(v_); }
  double as_double() const { return std::get<2>(v_); }
  std::int64_t as_i64() const { return std::get<3>(v_); }
  const kestrane::base::Bytes& as_binary() const;
  const std::string& as_string() const;
  const std::vector<VornValue>& as_list() const;
  const VornMapValue& as_map() const;
  const ContainerID& as_container() const { return std::get<8>(v_); }

  // NaN equals NaN; 0.0 equals -0.0; payloads shared by both sides are equal
  // without a walk.
  friend bool operator==(const VornValue& a, const VornValue& b);

 private:
  using Payload = std::variant<std::monostate, bool, double, std::int64_t, std::shared_ptr<const VornBinaryValue>,
                               std::shared_ptr<const VornStringValue>, std::shared_ptr<const VornListValue>,
                               std::shared_ptr<const VornMapValue>, ContainerID>;
  explicit VornValue(Payload p) : v_(std::move(p)) {}
  Payload v_;
};

struct VornBinaryValue {
  kestrane::base::Bytes bytes;
};
struct VornStringValue {
  std::string text;
};
struct VornListValue {
  std::vector<VornValue> values;
};
struct VornMapValue {
  std::unordered_map<std::string, VornValue> entries;

  // Inserted in order into a map sized for them; a repeated key keeps the
  // later value.
  static std::shared_ptr<const VornMapValue> from_entries(std::vector<std::pair<std::string, VornValue>> entries);
  // Interned keys (style attributes) as owned text; the values are shared.
  static std::unordered_map<std::string, VornValue> from_internal_map(
      const std::unordered_map<InternalString, VornValue>& map);
};

// The entries in key order: encoders write maps in it, so one value always
// encodes to the same bytes whatever order the table holds them in.
std::vector<const std::pair<const std::string, VornValue>*> sorted_entries(const VornMapValue& map);

// The value of an empty container of that kind: Text "", Map {}, List,
// MovableList and Tree [], Counter 0.0. Unknown kinds have none (a fault).
VornValue default_value(ContainerType type);

void debug_fmt(DebugFmt& f, const VornValue& v);
void debug_fmt(DebugFmt& f, const VornBinaryValue& v);
void debug_fmt(DebugFmt& f, const VornStringValue& v);
void debug_fmt(DebugFmt& f, const VornListValue& v);
void debug_fmt(DebugFmt& f, const VornMapValue& v);

}  // namespace vorn
