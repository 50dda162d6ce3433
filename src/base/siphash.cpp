/*
 * Computes a keyed 64-bit hash over bytes fed in pieces. `write` gathers little-endian eight-byte
 * words and mixes each into the four state words, keeping up to seven leftover bytes for the next
 * call, so where the input is split does not change the result. `finish` mixes in the leftover
 * bytes and the length.
 */
#include "base/siphash.h"

#include <bit>

namespace kestrane::base {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Fill the pending word first.
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= std::uint64_t(bytes[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + k];
    compress(m);
  }
  // If bytes remain here, no word was pending, so these at most seven start a new one.
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t(bytes[i]) << (8 * ntail_++);
}

std::uint64_t SipHasher13::finish() const {
  // Works on copies, so more can be written afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The low eight bits of the length take the top byte, which `tail_` never reaches with at most
  // seven bytes.
  std::uint64_t b = (std::uint64_t(length_ & 0xFF) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t hash_strings(std::span<const std::string_view> texts) {
  SipHasher13 h;
  for (std::string_view t : texts) {
    h.write(t);
    // Marks where a text ends, so "ab", "c" and "a", "bc" feed different streams; 0xFF does not
    // occur in valid UTF-8.
    h.write_byte(0xFF);
  }
  return h.finish();
}

}  // namespace kestrane::base
