/* Reads of the document "notes" of a space through a DataStore, for the
 * plain-C data tests. */
#ifndef KESTRANE_TESTS_C_HOST_DOCS_H
#define KESTRANE_TESTS_C_HOST_DOCS_H

#include <kestrane/kestrane.h>

#include <stdint.h>
#include <string.h>

#include "c_host_check.h"
#include "c_host_encoding.h"

/* A text result (doc_json, doc_version) into `out`, or the error text. */
typedef KestraneByteBuffer (*DocRead)(uint64_t, KestraneByteBuffer, KestraneByteBuffer, KestraneCallStatus *);

static inline void read_doc(DocRead fn, uint64_t d, const char *space, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  const uint64_t store = hostbind_kestrane_hostbind_fn_clone_datastore(d, &s);
  s = fresh_status();
  KestraneByteBuffer b = fn(store, text(space), text("notes"), &s);
  out[0] = '\0';
  if (s.code != 0) {
    error_text(&s, out, cap);
    return;
  }
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  if (n > 0) memcpy(out, b.data, n); /* an empty text may come without bytes */
  out[n] = '\0';
  release(b);
}

#endif
