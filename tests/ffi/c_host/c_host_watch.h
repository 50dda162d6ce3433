/* What the plain-C host tests share for watching a handle: its events as one
 * growing text, counting and finding in what it emitted, and the readiness
 * of its session with a peer. */
#ifndef KESTRANE_TESTS_C_HOST_WATCH_H
#define KESTRANE_TESTS_C_HOST_WATCH_H

#include <kestrane/kestrane.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_host_check.h"
#include "c_host_encoding.h"

/* Every event polled so far, one JSON text a line. */
typedef struct {
  char *text;
  size_t len, cap;
} Events;

/* Polls `h` until its queue is empty, appending each event to `ev`. */
static inline void collect_into(uint64_t h, Events *ev) {
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(clone_of(h), &s);
    int present = s.code == 0 && b.len >= 5 && b.data[0] == 1;
    if (present) {
      size_t n = read_u32(b.data + 1);
      if (ev->len + n + 2 > ev->cap) {
        ev->cap = (ev->len + n + 2) * 2;
        ev->text = (char *)realloc(ev->text, ev->cap);
      }
      memcpy(ev->text + ev->len, b.data + 5, n);
      ev->len += n;
      ev->text[ev->len++] = '\n';
      ev->text[ev->len] = '\0';
    }
    if (s.code == 0) release(b);
    if (!present) return;
  }
}

static inline void events_reset(Events *ev) {
  ev->len = 0;
  if (ev->text) ev->text[0] = '\0';
}

/* Drains `h`'s events onto the end of the text in `all`. */
static inline void append_events(uint64_t h, char *all, size_t cap) {
  size_t at = strlen(all);
  drain_events(h, all + at, cap - at);
}

/* How often `needle` occurs in `haystack` (none in a null text). */
static inline int count_of(const char *haystack, const char *needle) {
  int n = 0;
  if (!haystack) return 0;
  for (const char *at = strstr(haystack, needle); at; at = strstr(at + 1, needle)) ++n;
  return n;
}

/* The text of the JSON string member `name` in `json`, unescaped only as far
 * as the tests' values need (none of them carries an escape); 0 when absent
 * or longer than `cap`. */
static inline int json_string_member(const char *json, const char *name, char *out, size_t cap) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":\"", name);
  const char *at = strstr(json, key);
  if (!at) return 0;
  at += strlen(key);
  const char *end = strchr(at, '"');
  if (!end || (size_t)(end - at) >= cap) return 0;
  memcpy(out, at, (size_t)(end - at));
  out[end - at] = '\0';
  return 1;
}

/* How often `events` holds a received message of `content` from `sender`. */
static inline int received_from(const char *events, const char *content, const char *sender) {
  char want[512];
  snprintf(want, sizeof want, "\"sender\":\"%s\",\"content\":\"%s\"", sender, content);
  return count_of(events, want);
}

/* Whether the `n` bytes at `hay` hold the text `needle`. */
static inline int holds_bytes(const uint8_t *hay, size_t n, const char *needle) {
  size_t k = strlen(needle);
  for (size_t i = 0; k <= n && i + k <= n; ++i)
    if (memcmp(hay + i, needle, k) == 0) return 1;
  return 0;
}

/* The SessionReadiness indices the tests wait for. */
enum { NO_KEY_PACKAGE = 1, HAVE_KEY_PACKAGE = 2, SESSION_PENDING = 3, SESSION_CONFIRMED = 4 };

/* get_establishment_state: the SessionReadiness index, or -1 on failure. */
static inline int readiness(uint64_t h, const char *peer) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_establishment_state(clone_of(h), text(peer), &s);
  int index = s.code == 0 && b.len == 4 ? (int)read_u32(b.data) : -1;
  if (s.code == 0) release(b);
  return index;
}

#endif
