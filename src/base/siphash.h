#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace kestrane::base {

// SipHash-1-3 (one compression round per word, three finalisation rounds)
// over a stream fed in pieces; no allocation.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void write_byte(std::uint8_t b) { write(std::span(&b, 1)); }
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::size_t length_ = 0;
};

// The reproducible hash of an ordered list of texts: each text's bytes and
// then 0xFF, as one stream, under SipHash-1-3 with the all-zero key.
std::uint64_t hash_strings(std::span<const std::string_view> texts);
inline std::uint64_t hash_strings(std::initializer_list<std::string_view> texts) {
  return hash_strings(std::span(texts.begin(), texts.size()));
}

}  // namespace kestrane::base
