#pragma once

// The primitives a sealed message is made of, as raw OpenSSL calls with
// their keys set up once: AES-128-GCM seal and open, Ed25519 sign and
// verify, SHA-256. The floor the sealed roads are measured against.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace kestrane::bench {

class SealSignFloor {
 public:
  SealSignFloor() {
    const unsigned char key[16] = {3};
    EVP_CipherInit_ex2(gcm_, EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), key, nullptr, 1, nullptr);
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_) {
      std::fprintf(stderr, "seal_sign_floor: no Ed25519 key\n");
      std::abort();
    }
    EVP_DigestSignInit_ex(signer_, nullptr, nullptr, nullptr, nullptr, key_, nullptr);
    EVP_DigestVerifyInit_ex(verifier_, nullptr, nullptr, nullptr, nullptr, key_, nullptr);
  }
  ~SealSignFloor() {
    EVP_CIPHER_CTX_free(gcm_);
    EVP_MD_CTX_free(signer_);
    EVP_MD_CTX_free(verifier_);
    EVP_PKEY_free(key_);
  }
  SealSignFloor(const SealSignFloor&) = delete;
  SealSignFloor& operator=(const SealSignFloor&) = delete;

  // AES-128-GCM seal and open of `n` bytes.
  void seal_open(const std::uint8_t* data, std::size_t n) {
    const unsigned char nonce[12] = {4};
    sealed_.resize(n + 16);
    opened_.resize(n);
    int len = 0;
    EVP_CipherInit_ex2(gcm_, nullptr, nullptr, nonce, 1, nullptr);
    EVP_CipherUpdate(gcm_, sealed_.data(), &len, data, static_cast<int>(n));
    EVP_CipherFinal_ex(gcm_, sealed_.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(gcm_, EVP_CTRL_AEAD_GET_TAG, 16, sealed_.data() + n);
    EVP_CipherInit_ex2(gcm_, nullptr, nullptr, nonce, 0, nullptr);
    EVP_CipherUpdate(gcm_, opened_.data(), &len, sealed_.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(gcm_, EVP_CTRL_AEAD_SET_TAG, 16, sealed_.data() + n);
    benchmark::DoNotOptimize(EVP_CipherFinal_ex(gcm_, opened_.data(), &len));
  }

  // One Ed25519 signature over `n` bytes and its verification.
  void sign_verify(const std::uint8_t* data, std::size_t n) {
    unsigned char signature[64];
    std::size_t len = sizeof signature;
    EVP_DigestSign(signer_, signature, &len, data, n);
    benchmark::DoNotOptimize(EVP_DigestVerify(verifier_, signature, len, data, n));
  }

  // A sealed message of `n` bytes: sealed and opened, signed and verified.
  void message(const std::uint8_t* data, std::size_t n) {
    seal_open(data, n);
    sign_verify(data, n);
  }

 private:
  EVP_CIPHER_CTX* gcm_ = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* signer_ = EVP_MD_CTX_new();
  EVP_MD_CTX* verifier_ = EVP_MD_CTX_new();
  EVP_PKEY* key_ = nullptr;
  std::vector<std::uint8_t> sealed_, opened_;
};

}  // namespace kestrane::bench
