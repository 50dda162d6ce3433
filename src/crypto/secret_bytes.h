#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/error.h"

namespace kestrane::crypto {

// Overwrites `bytes` with zeros in a way the compiler may not elide.
void secure_zero(std::span<std::uint8_t> bytes) noexcept;

// Wipes every buffer it hands back, so a growing SecretBytes leaves no stale
// copy of its contents behind in freed memory.
template <class T>
struct ZeroizingAllocator {
  using value_type = T;
  ZeroizingAllocator() noexcept = default;
  template <class U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero({reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)});
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroizingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes of any length (keys, shared secrets, exported secrets). The
// memory is wiped when released; there is no equality operator on purpose:
// compare secrets with constant_time_equal.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(base::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~SecretBytes() { clear(); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }

  base::ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  operator base::ByteView() const { return view(); }
  std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }

  void resize(std::size_t size) { bytes_.resize(size); }
  void append(base::ByteView more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  // Wipes the contents and leaves the buffer empty.
  void clear() {
    secure_zero(span());
    bytes_.clear();
  }

 private:
  std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>> bytes_;
};

// A secret of fixed size, held inline and wiped on destruction.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;

  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  // Copies `bytes` when it has exactly N bytes.
  static std::expected<SecretArray, CryptoError> from_bytes(base::ByteView bytes) {
    if (bytes.size() != N) {
      return std::unexpected(CryptoError(CryptoErrorKind::InvalidLength, length_message(bytes.size())));
    }
    return SecretArray(bytes.first<N>());
  }
  ~SecretArray() { secure_zero(bytes_); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { secure_zero(other.bytes_); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      secure_zero(other.bytes_);
    }
    return *this;
  }

  static constexpr std::size_t size() { return N; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }

  base::ByteView view() const { return {bytes_.data(), N}; }
  operator base::ByteView() const { return view(); }
  std::span<const std::uint8_t, N> fixed() const { return bytes_; }
  std::span<std::uint8_t, N> span() { return bytes_; }

 private:
  static std::string length_message(std::size_t got);
  std::array<std::uint8_t, N> bytes_{};
};

std::string secret_length_message(std::size_t expected, std::size_t got);

template <std::size_t N>
std::string SecretArray<N>::length_message(std::size_t got) {
  return secret_length_message(N, got);
}

using Secret32 = SecretArray<32>;

}  // namespace kestrane::crypto
