/* What an outsider can do with a Nostr frame, in plain C over libcrypto:
 * derive the key any sender seals a first contact to from the recipient's
 * address alone, and tell whether a sealed payload opens under a secret
 * (its NIP-44 version 2 MAC checks out, which is what opening it needs). */
#ifndef C_HOST_NIP44_H
#define C_HOST_NIP44_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <stdint.h>
#include <string.h>

static void nip44_hmac(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len, uint8_t out[32]) {
  unsigned int n = 32;
  HMAC(EVP_sha256(), key, (int)key_len, data, len, out, &n);
}

/* The secret of the address's record-seal key: HKDF-SHA256 of the address
 * text without salt, expanded under the label and counter 0. */
static void nip44_record_seal_secret(const char *address, uint8_t out[32]) {
  static const uint8_t zeros[32] = {0};
  static const char label[] = "kestrane/nostr/v1/record-seal-key/";
  uint8_t prk[32], info[sizeof label + 1];
  nip44_hmac(zeros, sizeof zeros, (const uint8_t *)address, strlen(address), prk);
  memcpy(info, label, sizeof label - 1);
  info[sizeof label - 1] = 0; /* the counter */
  info[sizeof label] = 1;     /* HKDF's block number */
  nip44_hmac(prk, sizeof prk, info, sizeof info, out);
}

static int nip44_hex_byte(const char *s, uint8_t *out) {
  unsigned v = 0;
  for (int i = 0; i < 2; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f') v |= (unsigned)(c - 'a' + 10);
    else return 0;
  }
  *out = (uint8_t)v;
  return 1;
}

static EVP_PKEY *nip44_key(const uint8_t secret[32], const uint8_t *point, size_t point_len) {
  EVP_PKEY *key = NULL;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *priv = secret ? BN_bin2bn(secret, 32, NULL) : NULL;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  if (point) OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, point_len);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) > 0)
    EVP_PKEY_fromdata(ctx, &key, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(priv);
  return key;
}

/* The x coordinate of secret × the even-y point of the x-only key; 0 when the key is no point. */
static int nip44_shared_x(const uint8_t secret[32], const char *xonly_hex, uint8_t out[32]) {
  uint8_t point[33];
  point[0] = 2;
  if (strlen(xonly_hex) != 64) return 0;
  for (int i = 0; i < 32; ++i)
    if (!nip44_hex_byte(xonly_hex + 2 * i, &point[1 + i])) return 0;
  EVP_PKEY *own = nip44_key(secret, NULL, 0);
  EVP_PKEY *peer = nip44_key(NULL, point, sizeof point);
  EVP_PKEY_CTX *ctx = own ? EVP_PKEY_CTX_new(own, NULL) : NULL;
  size_t n = 32;
  int ok = ctx && peer && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
           EVP_PKEY_derive(ctx, out, &n) > 0 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return ok;
}

/* 1 when the decoded payload, authored by `author_hex`, opens under `secret`. */
static int nip44_opens(const uint8_t secret[32], const char *author_hex, const uint8_t *payload, size_t len) {
  if (len < 99 || payload[0] != 2) return 0;
  uint8_t shared[32], conversation[32];
  if (!nip44_shared_x(secret, author_hex, shared)) return 0;
  nip44_hmac((const uint8_t *)"nip44-v2", 8, shared, sizeof shared, conversation);
  /* The message keys: HKDF-Expand under the nonce, 76 bytes in three blocks. */
  const uint8_t *nonce = payload + 1;
  uint8_t keys[96], block[32 + 32 + 1];
  size_t at = 0;
  for (uint8_t i = 1; i <= 3; ++i) {
    size_t n = 0;
    if (i > 1) {
      memcpy(block, keys + 32 * (i - 2), 32);
      n = 32;
    }
    memcpy(block + n, nonce, 32);
    block[n + 32] = i;
    nip44_hmac(conversation, sizeof conversation, block, n + 33, keys + at);
    at += 32;
  }
  uint8_t mac[32];
  nip44_hmac(keys + 44, 32, nonce, len - 1 - 32, mac);
  return memcmp(mac, payload + len - 32, 32) == 0;
}

#endif
