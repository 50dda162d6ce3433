// Precompiled into every library when KESTRANE_PCH is on: the standard and
// fmt headers most files reach, whose parsing outweighs the code of a typical
// file. Nothing includes it by hand; a file still includes what it uses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
