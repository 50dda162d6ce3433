#pragma once

// A StorageProvider over a map, for the harnesses that store and load groups.

#include <map>
#include <string>
#include <utility>

#include "rfc9420/storage.h"

namespace rfc9420::fuzzing {

class MapStorage final : public StorageProvider {
 public:
  Result<void> store(std::string_view label, std::string_view key, ByteView value) override {
    records[{std::string(label), std::string(key)}] = Bytes(value.begin(), value.end());
    return {};
  }
  Result<std::optional<Bytes>> load(std::string_view label, std::string_view key) override {
    auto it = records.find({std::string(label), std::string(key)});
    if (it == records.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>{it->second};
  }
  Result<void> remove(std::string_view label, std::string_view key) override {
    records.erase({std::string(label), std::string(key)});
    return {};
  }
  std::map<std::pair<std::string, std::string>, Bytes> records;
};

// Input as (u16 offset, u8 xor) triples applied to a copy of `base`.
inline Bytes xor_edits(const Bytes& base, const std::uint8_t* data, std::size_t size) {
  Bytes out = base;
  if (out.empty()) return out;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::size_t at = ((std::size_t{data[i]} << 8) | data[i + 1]) % out.size();
    out[at] ^= data[i + 2];
  }
  return out;
}

}  // namespace rfc9420::fuzzing
