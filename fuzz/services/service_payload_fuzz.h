#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A payload that reads must write back to a text that reads to the same
// payload (a query's hop budget is clamped on the first read, so the second
// read sees the clamped value).
template <class Payload>
int fuzz_service_payload(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = Payload::from_json(text);
  if (!p) return 0;
  auto back = Payload::from_json(p->to_json());
  if (!back || !(*back == *p)) __builtin_trap();
  return 0;
}
