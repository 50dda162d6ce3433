/*
 * Folds a dynamic value into one 64-bit hash by walking it depth first and feeding each part to a
 * single running hasher. The kind goes in first, so true and the integer 1, which both feed a
 * payload of 1, still feed different sequences. Values that compare equal must feed the same
 * sequence, so doubles are normalised and map entries sorted on the way.
 */
#include "engine/common/value_hash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <vector>

namespace vorn {

namespace {

std::uint64_t bytes_hash(std::string_view b) { return std::hash<std::string_view>{}(b); }

void hash_text(std::string_view s, ValueHasher& h) { h.write(s.size() ^ (bytes_hash(s) << 1)); }

}  // namespace

void hash_value(const VornValue& v, ValueHasher& h) {
  using K = VornValue::Kind;
  // Feeding order of the kinds: Null, Bool, Double, I64, Binary, String,
  // List, Map, Container (the order of Kind).
  h.write(static_cast<std::uint64_t>(v.kind()));
  switch (v.kind()) {
    case K::Null: return;
    case K::Bool: h.write(v.as_bool() ? 1 : 0); return;
    case K::Double: {
      double d = v.as_double();
      std::uint64_t bits = std::isnan(d) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d);
      h.write(bits);
      return;
    }
    case K::I64: h.write(static_cast<std::uint64_t>(v.as_i64())); return;
    case K::Binary: {
      const auto& b = v.as_binary();
      h.write(b.size());
      hash_text(kestrane::base::as_chars(b), h);
      return;
    }
    case K::String: hash_text(v.as_string(), h); return;
    case K::List:
      // The length marks where a nested list ends: without it [[1], 2] and [[1, 2]] would feed the
      // same sequence.
      h.write(v.as_list().size());
      for (const VornValue& x : v.as_list()) hash_value(x, h);
      return;
    case K::Map: {
      const auto& m = v.as_map().entries;
      std::vector<const std::pair<const std::string, VornValue>*> sorted;
      sorted.reserve(m.size());
      for (const auto& e : m) sorted.push_back(&e);
      // Equal maps can iterate in different orders and the hasher depends on order.
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      h.write(m.size());
      for (const auto* e : sorted) {
        hash_text(e->first, h);
        hash_value(e->second, h);
      }
      return;
    }
    case K::Container: h.write(v.as_container().hash()); return;
  }
}

std::uint64_t value_hash(const VornValue& v) {
  ValueHasher h;
  hash_value(v, h);
  return h.h;
}

}  // namespace vorn
