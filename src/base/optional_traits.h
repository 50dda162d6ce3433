#pragma once

// Whether a type is a std::optional, for code generic over record fields.

#include <optional>

namespace kestrane::base {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace kestrane::base
