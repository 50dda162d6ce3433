/* The order of two addresses as the library takes it for a one-to-one
 * session (its group id, the tie-break between two sessions made at once):
 * by their 20 bytes, which is the order of the bech32 characters' 5-bit
 * values, not of the text. */
#ifndef KESTRANE_TESTS_C_HOST_ADDRESS_ORDER_H
#define KESTRANE_TESTS_C_HOST_ADDRESS_ORDER_H

#include <string.h>

/* Whether address `a` is below `b`. */
static inline int address_below(const char *a, const char *b) {
  static const char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  for (size_t i = strlen("kst1"); a[i] && b[i]; ++i) {
    const char *x = strchr(charset, a[i]), *y = strchr(charset, b[i]);
    if (x != y) return x < y;
  }
  return 0;
}

#endif
