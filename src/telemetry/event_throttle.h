#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/sync.h"

namespace kestrane::telemetry {

// Lets at most 10 records a key through per 1,000 ms window, tracking at most
// 4,096 keys. Shared by the recording threads; it has its own mutex.
class EventThrottle {
 public:
  static constexpr std::int64_t kWindowMs = 1'000;
  static constexpr std::size_t kMaxKeys = 4'096;
  static constexpr std::uint32_t kMaxPerWindow = 10;

  // True when the record under `key` may pass at `now_ms`. A poisoned mutex
  // lets every record through uncounted.
  bool allow(std::string_view key, std::int64_t now_ms);
  std::size_t tracked_keys();

 private:
  struct Window {
    std::int64_t started_ms = 0;
    std::uint32_t count = 0;
  };
  base::Mutex<std::unordered_map<std::string, Window>> entries_;
};

}  // namespace kestrane::telemetry
