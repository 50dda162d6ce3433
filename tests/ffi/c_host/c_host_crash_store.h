/* What the C host tests that kill a process after each store write share:
 * the host's own MLS and protocol-state stores for a few devices of one
 * process, with no transactions. Each write is appended to a log file (one
 * write call) before it reaches the in-memory table and before the call
 * returns, so a process killed after any write restarts from exactly the
 * writes before it (every prefix a power loss can leave of a journal in
 * order). A write of the watched device is handed to the watcher with its
 * number and record kind; the process kills itself (SIGKILL) after the
 * armed device's write of the armed number. */
#ifndef KESTRANE_TESTS_C_HOST_CRASH_STORE_H
#define KESTRANE_TESTS_C_HOST_CRASH_STORE_H

#include <kestrane/kestrane.h>

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "c_host_encoding.h"

enum { CRASH_STORE_DEVICES = 4 };

/* One record of a device's two stores (1: MLS, 2: protocol state). */
typedef struct {
  uint8_t store;
  char *label;
  char *key;
  uint8_t *value;
  size_t len;
} CrashRecord;

typedef struct {
  CrashRecord *records;
  size_t count, cap;
  int log_fd;
  int writes; /* this life's */
} CrashStore;

static CrashStore crash_stores[CRASH_STORE_DEVICES];
/* The device killed after its write number `crash_kill_at` of this life (-1: none). */
static int crash_kill_device = -1;
static int crash_kill_at;
/* Each write of this device goes to the watcher (-1: none; CRASH_WATCH_ALL: every device's). */
enum { CRASH_WATCH_ALL = -2 };
static int crash_watch_device = -1;
static void (*crash_watcher)(int device, int write, const char *what);

/* Provider handles: device * 2 + store. */
static inline uint64_t crash_mls_handle(int d) { return (uint64_t)d * 2 + 1; }
static inline uint64_t crash_state_handle(int d) { return (uint64_t)d * 2 + 2; }
static inline int crash_device_of_handle(uint64_t h) { return (int)((h - 1) / 2); }
static inline uint8_t crash_store_of(uint64_t h) { return (uint8_t)((h - 1) % 2 + 1); }

static CrashRecord *crash_find(CrashStore *s, uint8_t store, const char *label, const char *key) {
  for (size_t i = 0; i < s->count; ++i)
    if (s->records[i].store == store && strcmp(s->records[i].label, label) == 0 && strcmp(s->records[i].key, key) == 0)
      return &s->records[i];
  return NULL;
}

/* Applies one write to the table; value NULL removes. */
static void crash_apply(CrashStore *s, uint8_t store, const char *label, const char *key, const uint8_t *value,
                        size_t len) {
  CrashRecord *r = crash_find(s, store, label, key);
  if (!value) {
    if (!r) return;
    free(r->label);
    free(r->key);
    free(r->value);
    *r = s->records[--s->count];
    return;
  }
  if (!r) {
    if (s->count == s->cap) {
      s->cap = s->cap ? s->cap * 2 : 64;
      s->records = (CrashRecord *)realloc(s->records, s->cap * sizeof *s->records);
    }
    r = &s->records[s->count++];
    r->store = store;
    r->label = strdup(label);
    r->key = strdup(key);
  } else {
    free(r->value);
  }
  r->value = (uint8_t *)malloc(len ? len : 1);
  memcpy(r->value, value, len);
  r->len = len;
}

/* A write reaches the log (one write call) before the table, then the kill
 * point is checked: a kill keeps exactly the writes before it. */
static void crash_write(uint64_t h, const char *label, const char *key, const uint8_t *value, size_t len) {
  const int d = crash_device_of_handle(h);
  CrashStore *s = &crash_stores[d];
  Enc entry = {0};
  put_u8(&entry, value ? 1 : 2);
  put_u8(&entry, crash_store_of(h));
  put_str(&entry, label);
  put_str(&entry, key);
  put_bytes(&entry, value, value ? len : 0);
  if (write(s->log_fd, entry.data, entry.len) != (ssize_t)entry.len) _exit(7);
  free(entry.data);
  crash_apply(s, crash_store_of(h), label, key, value, len);
  ++s->writes;
  if ((d == crash_watch_device || crash_watch_device == CRASH_WATCH_ALL) && crash_watcher) {
    char what[200];
    snprintf(what, sizeof what, "%s:%s", crash_store_of(h) == 1 ? "mls" : "state", label);
    crash_watcher(d, s->writes, what);
  }
  if (d == crash_kill_device && s->writes == crash_kill_at) kill(getpid(), SIGKILL);
}

/* Reads device `d`'s log `dir`/`name`.log back into its table; a torn last
 * entry is ignored. */
static void crash_open_store(int d, const char *dir, const char *name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s.log", dir, name);
  CrashStore *s = &crash_stores[d];
  s->log_fd = open(path, O_RDWR | O_CREAT | O_APPEND, 0600);
  if (s->log_fd < 0) _exit(8);
  FILE *f = fopen(path, "rb");
  if (!f) _exit(8);
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  uint8_t *all = (uint8_t *)malloc(size > 0 ? (size_t)size : 1);
  if (size > 0 && fread(all, 1, (size_t)size, f) != (size_t)size) _exit(8);
  fclose(f);
  size_t at = 0;
  while (at + 14 <= (size_t)size) {
    const uint8_t op = all[at], store = all[at + 1];
    size_t p = at + 2;
    char *parts[2];
    int torn = 0;
    for (int k = 0; k < 2 && !torn; ++k) {
      const size_t n = read_u32(all + p);
      if (p + 4 + n + 4 > (size_t)size) {
        torn = 1;
        if (k == 1) free(parts[0]);
        break;
      }
      parts[k] = strndup((const char *)all + p + 4, n);
      p += 4 + n;
    }
    if (torn) break;
    const size_t vlen = read_u32(all + p);
    if (p + 4 + vlen > (size_t)size) {
      free(parts[0]);
      free(parts[1]);
      break;
    }
    crash_apply(s, store, parts[0], parts[1], op == 1 ? all + p + 4 : NULL, vlen);
    free(parts[0]);
    free(parts[1]);
    at = p + 4 + vlen;
  }
  free(all);
}

static char *crash_text_of(KestraneByteBuffer b) {
  char *t = (char *)malloc((size_t)b.len + 1);
  memcpy(t, b.data, (size_t)b.len);
  t[b.len] = '\0';
  release(b);
  return t;
}

static void cs_release(uint64_t handle) { (void)handle; }
static uint64_t cs_clone(uint64_t handle) { return handle; }
static void cs_store(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer key, KestraneByteBuffer value, void *out,
                     KestraneCallStatus *status) {
  (void)out;
  (void)status;
  char *l = crash_text_of(label), *k = crash_text_of(key);
  crash_write(h, l, k, value.data, (size_t)value.len);
  release(value);
  free(l);
  free(k);
}
static void cs_load(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer key, KestraneByteBuffer *out,
                    KestraneCallStatus *status) {
  (void)status;
  char *l = crash_text_of(label), *k = crash_text_of(key);
  const CrashRecord *r = crash_find(&crash_stores[crash_device_of_handle(h)], crash_store_of(h), l, k);
  free(l);
  free(k);
  KestraneCallStatus s = fresh_status();
  *out = ffi_kestrane_hostbind_bytebuffer_alloc(1 + (r ? r->len : 0), &s);
  out->data[0] = r ? 1 : 0;
  if (r) memcpy(out->data + 1, r->value, r->len);
}
static void cs_delete(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer key, void *out,
                      KestraneCallStatus *status) {
  (void)out;
  (void)status;
  char *l = crash_text_of(label), *k = crash_text_of(key);
  if (crash_find(&crash_stores[crash_device_of_handle(h)], crash_store_of(h), l, k)) crash_write(h, l, k, NULL, 0);
  free(l);
  free(k);
}
static void cs_list_keys(uint64_t h, KestraneByteBuffer label, KestraneByteBuffer *out, KestraneCallStatus *status) {
  (void)status;
  char *l = crash_text_of(label);
  const CrashStore *s = &crash_stores[crash_device_of_handle(h)];
  const uint8_t store = crash_store_of(h);
  Enc e = {0};
  uint32_t count = 0;
  for (size_t i = 0; i < s->count; ++i) count += s->records[i].store == store && strcmp(s->records[i].label, l) == 0;
  put_u32(&e, count);
  for (size_t i = 0; i < s->count; ++i)
    if (s->records[i].store == store && strcmp(s->records[i].label, l) == 0) put_str(&e, s->records[i].key);
  free(l);
  KestraneCallStatus st = fresh_status();
  *out = ffi_kestrane_hostbind_bytebuffer_alloc(e.len, &st);
  memcpy(out->data, e.data, e.len);
  free(e.data);
}
static const KestraneVTableMlsStorageProvider kCrashMlsTable = {cs_release, cs_clone, cs_store,
                                                                cs_load,    cs_delete, cs_list_keys};
static const KestraneVTableProtocolStateStorageProvider kCrashStateTable = {cs_release, cs_clone, cs_store,
                                                                            cs_load,    cs_delete, cs_list_keys};

/* Registers the two stores' callback tables; once per process, before the first handle uses them. */
static void crash_install_store_tables(void) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_mlsstorageprovider(&kCrashMlsTable);
  hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kCrashStateTable);
}

#endif
