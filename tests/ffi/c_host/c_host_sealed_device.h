/* A device the record helpers build, for the plain-C tests that use them:
 * a handle from a configuration, MLS over the library's file stores and
 * started. Its links are the caller's to raise. */
#ifndef KESTRANE_TESTS_C_HOST_SEALED_DEVICE_H
#define KESTRANE_TESTS_C_HOST_SEALED_DEVICE_H

#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "kestrane_records.h"

/* The handle, its stores under `root` as `name` (sealed with a key of the
 * name's first byte), its address into `address`. */
static inline uint64_t open_sealed_device(const KestraneConfig *c, const char *root, const char *name, char *address,
                                          size_t cap) {
  KestraneCallStatus st = fresh_status();
  const uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(c), &st);
  char failure[512];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "constructing %s: %s", name, failure);
  uint8_t key[32];
  memset(key, name[0], sizeof key);
  CHECK(kestrane_initialize_file_stores(h, root, name, key, address, cap, failure, sizeof failure) == 0,
        "MLS for %s: %s", name, failure);
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(h), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "starting %s: %s", name, failure);
  return h;
}

#endif
