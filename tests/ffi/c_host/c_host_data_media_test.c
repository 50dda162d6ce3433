/* The data layer's bytes over the media path, through the public header
 * alone: Alice writes the automerge-paper document (its whole editing
 * history, replayed edit by edit) in her 1:1 space with Carol, a fresh
 * device that holds nothing of it. Its snapshot is far over a frame's
 * 32 KiB, so when the two meet it crosses as a sealed media transfer, and
 * both end with the same document and version, without a file event on
 * either side. Then attachments between the two: hashes agree with an
 * independent SHA-256, asked-for bytes arrive whole, a refusal ends the
 * question, bad provisions are refused with their texts, and both budgets
 * hold (64 waiting questions, 32 heard per asker in 30 s).
 *
 * usage: ffi_c_host_data_media <automerge-paper.json.gz> */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_sha256.h"
#include "c_host_sync_nodes.h"
#include "c_host_watch.h"

/* The whole of a gzip file, NUL-terminated; NULL when it cannot be read. */
static char *read_gzip(const char *path) {
  gzFile f = gzopen(path, "rb");
  if (!f) return NULL;
  size_t len = 0, cap = 1 << 20;
  char *out = (char *)malloc(cap);
  for (;;) {
    if (len + 65536 + 1 > cap) out = (char *)realloc(out, cap *= 2);
    int got = gzread(f, out + len, 65536);
    if (got <= 0) break;
    len += (size_t)got;
  }
  gzclose(f);
  out[len] = '\0';
  return out;
}

static void put_utf8(char **out, uint32_t cp) {
  char *o = *out;
  if (cp < 0x80) {
    *o++ = (char)cp;
  } else if (cp < 0x800) {
    *o++ = (char)(0xC0 | (cp >> 6));
    *o++ = (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = (char)(0xE0 | (cp >> 12));
    *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
    *o++ = (char)(0x80 | (cp & 0x3F));
  } else {
    *o++ = (char)(0xF0 | (cp >> 18));
    *o++ = (char)(0x80 | ((cp >> 12) & 0x3F));
    *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
    *o++ = (char)(0x80 | (cp & 0x3F));
  }
  *out = o;
}

/* Decodes the JSON string that starts at the quote `*at` into `out` (which
 * must hold its length + 1) and moves `*at` past the closing quote. */
static void json_string(const char **at, char *out) {
  const char *p = *at + 1;
  while (*p && *p != '"') {
    if (*p != '\\') {
      *out++ = *p++;
      continue;
    }
    ++p;
    char c = *p++;
    switch (c) {
      case 'n': *out++ = '\n'; break;
      case 't': *out++ = '\t'; break;
      case 'r': *out++ = '\r'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'u': {
        uint32_t cp = (uint32_t)strtoul((char[]){p[0], p[1], p[2], p[3], 0}, NULL, 16);
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && p[0] == '\\' && p[1] == 'u') {
          uint32_t lo = (uint32_t)strtoul((char[]){p[2], p[3], p[4], p[5], 0}, NULL, 16);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          p += 6;
        }
        put_utf8(&out, cp);
        break;
      }
      default: *out++ = c; break; /* \" \\ \/ */
    }
  }
  *out = '\0';
  *at = *p ? p + 1 : p;
}

/* Replays every patch of the trace into the text "body" of the document,
 * flushing every few thousand edits so the delta log compacts as it grows;
 * returns the trace's end content (malloc'd) or NULL. */
static char *replay_trace(const char *json, uint64_t d, const char *space, int *edits) {
  const char *at = strstr(json, "\"txns\"");
  if (!at) return NULL;
  size_t cap = strlen(json) + 1;
  char *ins = (char *)malloc(cap);
  *edits = 0;
  /* Every patch is [pos,del,"text"]; nothing else in the transactions is an
   * array that opens on a digit. */
  for (const char *p = strchr(at, '['); p; p = strchr(p + 1, '[')) {
    if (p[1] < '0' || p[1] > '9') continue;
    char *end;
    unsigned long pos = strtoul(p + 1, &end, 10);
    if (*end != ',') continue;
    unsigned long del = strtoul(end + 1, &end, 10);
    if (*end != ',' || end[1] != '"') continue;
    const char *s = end + 1;
    json_string(&s, ins);
    KestraneCallStatus st = fresh_status();
    if (del > 0) {
      DS(text_delete)(dsc(d), text(space), text("notes"), text("body"), (uint32_t)pos, (uint32_t)del, &st);
      if (st.code != 0) break;
    }
    if (ins[0]) {
      DS(text_insert)(dsc(d), text(space), text("notes"), text("body"), (uint32_t)pos, text(ins), &st);
      if (st.code != 0) break;
    }
    if (++*edits % 20000 == 0) flush(d, space);
    p = s - 1;
  }
  flush(d, space);
  at = strstr(json, "\"endContent\"");
  char *content = NULL;
  if (at && (at = strchr(at + 12, '"'))) {
    content = ins;
    json_string(&at, content);
  } else {
    free(ins);
  }
  return content;
}

static char *text_of(uint64_t d, const char *space) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = DS(text_value)(dsc(d), text(space), text("notes"), text("body"), &s);
  if (s.code != 0) {
    release(s.error_buf);
    return NULL;
  }
  char *out = (char *)malloc((size_t)b.len + 1);
  memcpy(out, b.data, (size_t)b.len);
  out[b.len] = '\0';
  release(b);
  return out;
}

static uint64_t export_size(uint64_t d, const char *space) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = DS(export_raw)(dsc(d), text(space), text("notes"), &s);
  if (s.code != 0) {
    release(s.error_buf);
    return 0;
  }
  uint64_t n = (uint64_t)b.len;
  release(b);
  return n;
}

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static char *base64_of(const uint8_t *d, size_t n) {
  char *out = (char *)malloc(4 * ((n + 2) / 3) + 1), *o = out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)d[i] << 16 | (i + 1 < n ? (uint32_t)d[i + 1] << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    *o++ = i + 2 < n ? kBase64[v & 63] : '=';
  }
  *o = '\0';
  return out;
}

static void sha256_hex(const uint8_t *d, size_t n, char out[65]) {
  uint8_t digest[32];
  host_sha256(d, n, digest);
  for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

/* attachment_hash through the handle, as text. */
static void library_hash(uint64_t d, const uint8_t *bytes, size_t n, char out[65]) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = DS(attachment_hash)(dsc(d), bytes_value(bytes, n), &s);
  out[0] = '\0';
  if (s.code == 0 && b.len == 64) {
    memcpy(out, b.data, 64);
    out[64] = '\0';
  }
  if (s.code == 0) release(b);
  else release(s.error_buf);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void noise(uint8_t *out, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = (uint8_t)(seed >> 16);
  }
}

/* Shuttles and collects both handles' events until `node`'s hold `needle`
 * `times` times or about twenty seconds pass. */
static void settle_until(Node *nodes, int n, Events *ev, int node, const char *needle, int times) {
  for (int round = 0; round < 1000 && count_of(ev[node].text, needle) < times; ++round) {
    shuttle(nodes, n);
    for (int i = 0; i < n; ++i) collect_into(nodes[i].h, &ev[i]);
    sleep_ms(20);
  }
}

static void settle_collect(Node *nodes, int n, Events *ev) {
  settle(nodes, n);
  for (int i = 0; i < n; ++i) collect_into(nodes[i].h, &ev[i]);
}

static void attachments(Node *nodes, Events *ev, uint64_t da, uint64_t dc) {
  Node *alice = &nodes[0], *carol = &nodes[1];
  const char *a = alice->name, *c = carol->name;
  enum { kBytes = 100000 };
  static uint8_t bytes[kBytes];
  noise(bytes, kBytes, 7);
  char hash[65], mine[65];
  library_hash(dc, bytes, kBytes, hash);
  sha256_hex(bytes, kBytes, mine);
  CHECK(strcmp(hash, mine) == 0, "attachment_hash is the hex SHA-256: %s against %s", hash, mine);

  /* Asked twice inside the window: Alice hears one question, provides, and
   * Carol's question ends with the bytes whole. */
  events_reset(&ev[0]);
  events_reset(&ev[1]);
  const double first_asked = now_s();
  for (int i = 0; i < 2; ++i) {
    KestraneCallStatus s = fresh_status();
    DS(fetch_attachment)(dsc(dc), text(a), text(hash), &s);
    ok(&s, "fetch_attachment");
  }
  settle_until(nodes, 2, ev, 0, "\"type\":\"data_attachment_requested\"", 1);
  settle_collect(nodes, 2, ev);
  CHECK(count_of(ev[0].text, "\"type\":\"data_attachment_requested\"") == 1 && count_of(ev[0].text, hash) == 1,
        "Alice hears one question for a hash asked twice: %s", ev[0].text ? ev[0].text : "");
  KestraneCallStatus s = fresh_status();
  DS(provide_attachment)(dsc(da), text(c), text(c), text(hash), bytes_value(bytes, kBytes), &s);
  ok(&s, "provide_attachment");
  settle_until(nodes, 2, ev, 1, "\"type\":\"data_attachment_received\"", 1);
  char *b64 = base64_of(bytes, kBytes);
  char *want = (char *)malloc(strlen(b64) + 16);
  sprintf(want, "\"data\":\"%s\"", b64);
  CHECK(count_of(ev[1].text, "\"type\":\"data_attachment_received\"") == 1 && strstr(ev[1].text, want) != NULL,
        "Carol receives the bytes whole");
  free(b64);
  free(want);
  CHECK(!strstr(ev[1].text, "\"type\":\"file_received\"") && !strstr(ev[0].text, "\"type\":\"media_sent\""),
        "an attachment is no file to either application");

  /* A question Alice declines ends as declined. */
  uint8_t other[64];
  noise(other, sizeof other, 8);
  char declined[65];
  sha256_hex(other, sizeof other, declined);
  s = fresh_status();
  DS(fetch_attachment)(dsc(dc), text(a), text(declined), &s);
  ok(&s, "fetch_attachment");
  settle_until(nodes, 2, ev, 0, declined, 1);
  s = fresh_status();
  DS(decline_attachment)(dsc(da), text(c), text(c), text(declined), &s);
  ok(&s, "decline_attachment");
  settle_until(nodes, 2, ev, 1, "\"reason\":\"declined\"", 1);
  CHECK(strstr(ev[1].text, "\"type\":\"data_attachment_unavailable\"") && strstr(ev[1].text, declined) &&
            strstr(ev[1].text, "\"reason\":\"declined\""),
        "Carol's question ends declined: %s", ev[1].text);

  /* Provisions that cannot be sent, refused with their texts. */
  char upper[65];
  for (int i = 0; i < 65; ++i) upper[i] = (char)(hash[i] >= 'a' && hash[i] <= 'f' ? hash[i] - 32 : hash[i]);
  char wrong[160], not_peer[200];
  snprintf(wrong, sizeof wrong, "these bytes hash to %s, not to %s", hash, declined);
  snprintf(not_peer, sizeof not_peer, "space %s is not the 1:1 space with %s", c, a);
  struct {
    const char *name, *peer, *hash;
    size_t len;
    const char *error;
  } cases[] = {
      {"bytes of another hash", c, declined, kBytes, wrong},
      {"no bytes", c, hash, 0, "an attachment must have bytes"},
      {"a peer that is not the space's", a, hash, kBytes, not_peer},
      {"a short hash", c, "abc", kBytes, "hash must be exactly 64 characters"},
      {"an upper-case hash", c, upper, kBytes, "hash must be lowercase hex"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char err[512];
    s = fresh_status();
    DS(provide_attachment)(dsc(da), text(c), text(cases[i].peer), text(cases[i].hash),
                           bytes_value(bytes, cases[i].len), &s);
    int refused = s.code != 0;
    error_text(&s, err, sizeof err);
    CHECK(refused && strstr(err, cases[i].error) != NULL, "%s: \"%s\"", cases[i].name, err);
  }

  /* Budgets: 65 new questions at once. Carol keeps 64 waiting and ends one
   * (the table's choice, not the oldest) as evicted; Alice hears 32
   * questions from Carol in 30 s, the two above among them, and ignores the
   * rest. */
  events_reset(&ev[0]);
  events_reset(&ev[1]);
  for (uint32_t i = 0; i < 65; ++i) {
    uint8_t seed[4] = {(uint8_t)i, 1, 2, 3};
    char h[65];
    sha256_hex(seed, sizeof seed, h);
    s = fresh_status();
    DS(fetch_attachment)(dsc(dc), text(a), text(h), &s);
    ok(&s, "fetch_attachment");
  }
  settle_until(nodes, 2, ev, 0, "\"type\":\"data_attachment_requested\"", 30);
  settle_collect(nodes, 2, ev);
  /* On a machine so loaded that the two first questions left Alice's window,
   * she may hear up to two more. */
  const int heard = count_of(ev[0].text, "\"type\":\"data_attachment_requested\"");
  const int most = now_s() - first_asked < 29 ? 30 : 32;
  CHECK(heard >= 30 && heard <= most, "Alice hears 30 more questions, %d", heard);
  CHECK(count_of(ev[1].text, "\"reason\":\"evicted\"") == 1 &&
            count_of(ev[1].text, "\"type\":\"data_attachment_unavailable\"") == 1,
        "one of Carol's questions is evicted, and only one");
}

int main(int argc, char **argv) {
  CHECK(argc == 2, "usage: %s <automerge-paper.json.gz>", argv[0]);
  if (argc != 2) return 1;
  char *trace = read_gzip(argv[1]);
  CHECK(trace != NULL, "reading %s", argv[1]);
  if (!trace) return 1;

  char root[] = "/tmp/kestrane_c_media_XXXXXX";
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  Node nodes[2];
  make_node(&nodes[0], "alice", root, 0);
  make_node(&nodes[1], "carol", root, 1);
  Node *alice = &nodes[0], *carol = &nodes[1];
  const char *a = alice->name, *c = carol->name;
  uint64_t da = store_of(alice->h), dc = store_of(carol->h);
  Events ev[2] = {{0}, {0}};

  /* Alice writes the paper before she ever meets Carol. */
  int edits = 0;
  char *end_content = replay_trace(trace, da, c, &edits);
  free(trace);
  char *written = text_of(da, c);
  CHECK(end_content && written && strcmp(written, end_content) == 0, "the replayed trace ends as recorded (%d edits)",
        edits);
  uint64_t snapshot = export_size(da, c);
  CHECK(snapshot > 32768, "the snapshot is over a frame: %llu bytes", (unsigned long long)snapshot);

  CHECK(confirm_session(nodes, 2, alice, carol), "the session is confirmed");

  wait_converged(nodes, 2, da, c, dc, a);
  expect_converged(da, c, dc, a, "the fresh device");
  char *caught = text_of(dc, a);
  CHECK(caught && end_content && strcmp(caught, end_content) == 0, "Carol holds the paper");
  for (int i = 0; i < 2; ++i) collect_into(nodes[i].h, &ev[i]);
  CHECK(!strstr(ev[0].text ? ev[0].text : "", "data_doc_unsyncable"), "Alice found a way for the snapshot");
  CHECK(strstr(ev[1].text ? ev[1].text : "", "\"type\":\"data_changed\"") != NULL, "Carol hears of the document");
  for (int i = 0; i < 2; ++i)
    CHECK(!strstr(ev[i].text ? ev[i].text : "", "\"type\":\"file_received\"") &&
              !strstr(ev[i].text ? ev[i].text : "", "\"type\":\"file_progress\""),
          "no file event on %s", nodes[i].name);
  free(caught);
  free(written);
  free(end_content);

  attachments(nodes, ev, da, dc);

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_datastore(da, &s);
  hostbind_kestrane_hostbind_fn_free_datastore(dc, &s);
  for (int i = 0; i < 2; ++i) {
    hostbind_kestrane_hostbind_fn_free_kestrane(nodes[i].h, &s);
    free(ev[i].text);
  }
  char cmd[700];
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  CHECK(system(cmd) == 0, "cleanup");
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
