/*
 * Derives keys with HMAC-SHA256 in two steps: extract condenses the input into a 32-byte PRK, and
 * expand stretches that PRK to the requested length. The overloads taking a PRK or returning a
 * buffer end in the one loop that works on a keyed HmacSha256. Output length is the one input
 * checked here.
 */
#include "crypto/hkdf.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/hmac.h"

namespace kestrane::crypto {
namespace {

CryptoError too_long(std::size_t length) {
  return CryptoError(CryptoErrorKind::LimitExceeded,
                     fmt::format("HKDF output of {} bytes exceeds {}", length, kHkdfMaxOutput));
}

}  // namespace

Secret32 hkdf_extract(base::ByteView salt, base::ByteView ikm) {
  // HMAC pads its key with zeros, so an empty salt already acts as 32 zeros.
  Sha256Digest prk = hmac_sha256(salt, ikm);
  Secret32 out(prk);
  // The digest is a plain array, so it is wiped by hand once Secret32 has been built from it.
  secure_zero(prk);
  return out;
}

std::expected<void, CryptoError> hkdf_expand_into(HmacSha256& mac, base::ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) return std::unexpected(too_long(out.size()));
  Sha256Digest block{};
  std::size_t done = 0;
  // Each round hashes the previous block, info and a one-byte counter from 1. A 76-byte output
  // takes three rounds, giving 32, 32 and 12 bytes. The size check caps the rounds at 255, so the
  // counter cannot wrap while output is still due.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    if (counter > 1) mac.update(block);
    mac.update(info);
    mac.update(base::ByteView(&counter, 1));
    block = mac.finish();
    std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  secure_zero(block);
  return {};
}

std::expected<void, CryptoError> hkdf_expand_into(base::ByteView prk, base::ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) return std::unexpected(too_long(out.size()));
  HmacSha256 mac(prk);
  return hkdf_expand_into(mac, info, out);
}

std::expected<SecretBytes, CryptoError> hkdf_expand(HmacSha256& prk_mac, base::ByteView info, std::size_t length) {
  // Checked before the buffer is allocated, so an oversized request costs no memory.
  if (length > kHkdfMaxOutput) return std::unexpected(too_long(length));
  SecretBytes out(length);
  auto r = hkdf_expand_into(prk_mac, info, out.span());
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<SecretBytes, CryptoError> hkdf_expand(base::ByteView prk, base::ByteView info, std::size_t length) {
  if (length > kHkdfMaxOutput) return std::unexpected(too_long(length));
  SecretBytes out(length);
  auto r = hkdf_expand_into(prk, info, out.span());
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<SecretBytes, CryptoError> hkdf(base::ByteView salt, base::ByteView ikm, base::ByteView info,
                                             std::size_t length) {
  Secret32 prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk, info, length);
}

}  // namespace kestrane::crypto
