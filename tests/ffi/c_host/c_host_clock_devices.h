/* Sealed devices for the plain-C host tests on the test clock (the static
 * build's test hooks): each handle with MLS over the library's file stores
 * under the run's root, started with its one link up; their close, and the
 * run's end. The including file defines _POSIX_C_SOURCE 200809L first. */
#ifndef KESTRANE_TESTS_C_HOST_CLOCK_DEVICES_H
#define KESTRANE_TESTS_C_HOST_CLOCK_DEVICES_H

#include <kestrane/kestrane.h>

#include <stdint.h>
#include <stdio.h>

#include "c_host_check.h"
#include "c_host_config.h"
#include "c_host_dirs.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "test_hooks.h"

/* `h`, just built for `user`, made a sealed device: MLS over the file stores
 * of initialize_file_store_mls under `root` (sealed with `key_byte`), its
 * address into `name`, started and its `link` (HOST_LINK_*) up. */
static inline void start_sealed_device(uint64_t h, const char *root, const char *user, uint8_t key_byte, int link,
                                       char *name, size_t cap) {
  initialize_file_store_mls(h, root, user, key_byte);
  address_of(h, name, cap);
  CHECK(name[0] != '\0', "%s has an address", user);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(h), &s);
  CHECK(s.code == 0, "starting %s", user);
  if (s.code != 0) release(s.error_buf);
  s = fresh_status();
  if (link == HOST_LINK_INTERNET)
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  else
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(h), 1, &s);
  CHECK(s.code == 0, "the link up for %s", user);
  if (s.code != 0) release(s.error_buf);
}

/* A handle built from `config` for `user` on the test clock, made a sealed
 * device as start_sealed_device makes it. */
static inline uint64_t open_on_test_clock(KestraneByteBuffer config, const char *root, const char *user,
                                          uint8_t key_byte, int link, char *name, size_t cap) {
  KestraneCallStatus s = fresh_status();
  const uint64_t h = kestrane_test_new_on_test_clock(config, &s);
  CHECK(s.code == 0 && h != 0, "constructing %s", user);
  start_sealed_device(h, root, user, key_byte, link, name, cap);
  return h;
}

/* Stops the handle and frees it. */
static inline void close_device_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(h), &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* The run's end: its store root removed and the checks counted, after
 * "`label`: " where there is one; the process's exit status. */
static inline int end_of_run(const char *root, const char *label) {
  remove_tree(root);
  if (label)
    printf("%s: %d passed, %d failed\n", label, passed, failed);
  else
    printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}

#endif
