#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/value.h"

namespace vorn {

// The 64-bit multiplicative hasher values are fed into.
struct ValueHasher {
  std::uint64_t h = 0;
  void write(std::uint64_t x) { h = (h + x) * 0xf1357aea2e62a9c5ULL; }
};

// Agrees with value equality: every NaN hashes alike, -0.0 as +0.0, maps
// by their entries whatever the order they were built in.
void hash_value(const VornValue& v, ValueHasher& hasher);
std::uint64_t value_hash(const VornValue& v);

}  // namespace vorn

template <>
struct std::hash<vorn::VornValue> {
  std::size_t operator()(const vorn::VornValue& v) const { return static_cast<std::size_t>(vorn::value_hash(v)); }
};
