#pragma once

// What the benchmarks that drive the exported interface write and read as a
// host would: the argument encoding, buffers in and out of the library, and
// the part of a handle's config they all share.

#include <kestrane/kestrane.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kestrane::bench {

// Big-endian integers, length-prefixed strings and bytes.
struct HostEncoder {
  std::vector<std::uint8_t> out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f32(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    u32(v);
  }
  void str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  void bytes(const std::uint8_t* d, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    out.insert(out.end(), d, d + n);
  }
  KestraneByteBuffer buffer() const {
    KestraneCallStatus s{};
    return ffi_kestrane_hostbind_bytebuffer_from_bytes({static_cast<std::int32_t>(out.size()), out.data()}, &s);
  }
};

inline KestraneByteBuffer host_buffer(const void* data, std::size_t len) {
  KestraneCallStatus s{};
  return ffi_kestrane_hostbind_bytebuffer_from_bytes(
      {static_cast<std::int32_t>(len), static_cast<const std::uint8_t*>(data)}, &s);
}

// A string argument as the raw bytes of a buffer.
inline KestraneByteBuffer raw(const std::string& t) { return host_buffer(t.data(), t.size()); }

inline void release(KestraneByteBuffer b) {
  KestraneCallStatus s{};
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
}

inline std::uint32_t read_u32(const std::uint8_t* d) {
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

// A handle's config up to the optional parts at its end, which each
// benchmark writes after it: the app, the user, the six transport switches,
// and the fixed limits and intervals every benchmark runs with. `sealed`
// turns on encryption, key exchange, queueing until a session and
// requiring one.
inline void config_head(HostEncoder& e, const std::string& user, std::initializer_list<bool> transports,
                        bool sealed = false) {
  e.str("com.example.bench");
  e.str(user);
  for (bool b : transports) e.u8(b);
  e.u8(8);
  for (int i = 0; i < 4; ++i) e.u8(sealed);
  e.u64(32);
  e.u64(256);
  e.u64(60'000);
  e.u32(1);
  e.u8(0);
  e.u32(64);
}

}  // namespace kestrane::bench
