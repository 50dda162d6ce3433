#include <cstddef>
#include <cstdint>

#include "crypto/chacha20.h"
#include "crypto/nip44.h"

namespace crypto = kestrane::crypto;

// The first byte picks the form of the rest: 0 hands it to decryption as a
// payload; otherwise it is a padded plaintext that is encrypted and given a
// valid MAC first, so that the checks behind the MAC are reached as well.
// Whatever opens must be a plaintext of 1 to 1 MiB.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::Secret32 key = [] {
    crypto::Secret32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  if (size == 0) return 0;
  kestrane::base::Bytes payload;
  if (data[0] == 0) {
    payload.assign(data + 1, data + size);
  } else {
    std::array<std::uint8_t, crypto::kNip44NonceSize> nonce{};
    nonce[0] = data[0];
    auto keys = crypto::nip44_message_keys(key, nonce);
    kestrane::base::Bytes body(data + 1, data + size);
    if (!crypto::chacha20_xor(keys.chacha_key, keys.chacha_nonce, 0, body, body)) __builtin_trap();
    payload.push_back(crypto::kNip44Version);
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    payload.insert(payload.end(), body.begin(), body.end());
    auto mac = crypto::nip44_mac(keys.hmac_key, nonce, body);
    payload.insert(payload.end(), mac.begin(), mac.end());
  }
  auto opened = crypto::nip44_decrypt_with_key(key, payload);
  if (opened && (opened->empty() || opened->size() > crypto::kNip44MaxPlaintext)) __builtin_trap();
  return 0;
}
