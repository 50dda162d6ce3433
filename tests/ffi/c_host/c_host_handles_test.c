/* Bad object handles through the public header alone: made-up values, freed
 * and consumed handles, and live handles of another object type, given to
 * the clone, the free, a method and the constructor arguments of every
 * exported object. Each is refused with its text, the zero value comes back,
 * and the live handles the rows used keep their references. */
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef enum { OBJ_KESTRANE, OBJ_SERVICES, OBJ_STORE } Object;
static const char *const kObjectNames[] = {"Kestrane", "MeshServices", "DataStore"};

/* The roads a handle of an object type goes through. */
typedef enum {
  ROAD_CLONE,
  ROAD_FREE,
  ROAD_METHOD,
  ROAD_SERVICES_PROTOCOL,   /* MeshServices new(protocol) */
  ROAD_STORE_PROTOCOL,      /* DataStore new(protocol) */
  ROAD_STORE_WITH_STORAGE,  /* DataStore with_storage(protocol, storage) */
  ROAD_COUNT
} Road;
static const char *const kRoadNames[] = {"clone", "free", "method", "MeshServices new", "DataStore new",
                                         "DataStore with_storage"};

static int road_takes(Road road, Object obj) { return road < ROAD_SERVICES_PROTOCOL || obj == OBJ_KESTRANE; }

static const char *arg_name(Road road) {
  if (road == ROAD_CLONE || road == ROAD_FREE) return "ptr";
  return road == ROAD_METHOD ? "self" : "protocol";
}

static uint64_t clone_obj(Object obj, uint64_t h, KestraneCallStatus *s) {
  switch (obj) {
    case OBJ_KESTRANE: return hostbind_kestrane_hostbind_fn_clone_kestrane(h, s);
    case OBJ_SERVICES: return hostbind_kestrane_hostbind_fn_clone_meshservices(h, s);
    case OBJ_STORE: return hostbind_kestrane_hostbind_fn_clone_datastore(h, s);
  }
  return 0;
}

static void free_obj(Object obj, uint64_t h, KestraneCallStatus *s) {
  switch (obj) {
    case OBJ_KESTRANE: hostbind_kestrane_hostbind_fn_free_kestrane(h, s); break;
    case OBJ_SERVICES: hostbind_kestrane_hostbind_fn_free_meshservices(h, s); break;
    case OBJ_STORE: hostbind_kestrane_hostbind_fn_free_datastore(h, s); break;
  }
}

/* One method of the object; 1 when it returned the zero value. */
static int call_method(Object obj, uint64_t h, KestraneCallStatus *s) {
  switch (obj) {
    case OBJ_KESTRANE: {
      KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(h, s);
      int zero = b.data == NULL && b.len == 0;
      if (b.data) release(b);
      return zero;
    }
    case OBJ_SERVICES:
      return hostbind_kestrane_hostbind_fn_method_meshservices_unregister_service(h, text("printer"), s) == 0;
    case OBJ_STORE: hostbind_kestrane_hostbind_fn_method_datastore_flush_all(h, s); return 1;
  }
  return 0;
}

/* Runs the road; 1 when it returned the zero value. */
static int run_road(Road road, Object obj, uint64_t h, KestraneCallStatus *s) {
  switch (road) {
    case ROAD_CLONE: return clone_obj(obj, h, s) == 0;
    case ROAD_FREE: free_obj(obj, h, s); return 1;
    case ROAD_METHOD: return call_method(obj, h, s);
    case ROAD_SERVICES_PROTOCOL: return hostbind_kestrane_hostbind_fn_constructor_meshservices_new(h, s) == 0;
    case ROAD_STORE_PROTOCOL: return hostbind_kestrane_hostbind_fn_constructor_datastore_new(h, s) == 0;
    case ROAD_STORE_WITH_STORAGE:
      return hostbind_kestrane_hostbind_fn_constructor_datastore_with_storage(h, 7, s) == 0;
    case ROAD_COUNT: break;
  }
  return 0;
}

static void expect_refusal(KestraneCallStatus *s, const char *arg, const char *reason, const char *what) {
  char want[256];
  snprintf(want, sizeof want, "Failed to convert arg '%s':\n%s", arg, reason);
  size_t n = (size_t)s->error_buf.len;
  CHECK(s->code == 2, "%s: code %d, wanted 2", what, s->code);
  CHECK(n == strlen(want) && memcmp(s->error_buf.data, want, n) == 0, "%s: text \"%.*s\", wanted \"%s\"", what,
        (int)n, s->error_buf.data ? (const char *)s->error_buf.data : "", want);
  if (s->error_buf.data) release(s->error_buf);
}

/* A new object of the type, over `k` for the two that need a handle. */
static uint64_t new_obj(Object obj, uint64_t k) {
  KestraneCallStatus s = fresh_status();
  uint64_t h = 0;
  switch (obj) {
    case OBJ_KESTRANE: return make_handle("handles", 0);
    case OBJ_SERVICES: h = hostbind_kestrane_hostbind_fn_constructor_meshservices_new(clone_of(k), &s); break;
    case OBJ_STORE: h = hostbind_kestrane_hostbind_fn_constructor_datastore_new(clone_of(k), &s); break;
  }
  CHECK(s.code == 0 && h != 0, "constructing a %s", kObjectNames[obj]);
  return h;
}

static uint64_t clone_ok(Object obj, uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t c = clone_obj(obj, h, &s);
  CHECK(s.code == 0 && c == h, "clone of a live %s", kObjectNames[obj]);
  return c;
}

static void free_ok(Object obj, uint64_t h) {
  KestraneCallStatus s = fresh_status();
  free_obj(obj, h, &s);
  CHECK(s.code == 0, "free of a live %s", kObjectNames[obj]);
}

typedef struct {
  char what[96];
  Object expected; /* the type the road expects */
  uint64_t handle;
  char reason[96];
} BadHandle;

static void run_bad(const BadHandle *b) {
  for (Road road = ROAD_CLONE; road < ROAD_COUNT; ++road) {
    if (!road_takes(road, b->expected)) continue;
    char what[256];
    snprintf(what, sizeof what, "%s: %s as %s", kRoadNames[road], b->what, kObjectNames[b->expected]);
    KestraneCallStatus s = fresh_status();
    CHECK(run_road(road, b->expected, b->handle, &s), "%s: the zero value", what);
    expect_refusal(&s, arg_name(road), b->reason, what);
  }
}

static void test_bad_handles(void) {
  uint64_t live[3];
  live[OBJ_KESTRANE] = new_obj(OBJ_KESTRANE, 0);
  live[OBJ_SERVICES] = new_obj(OBJ_SERVICES, live[OBJ_KESTRANE]);
  live[OBJ_STORE] = new_obj(OBJ_STORE, live[OBJ_KESTRANE]);

  static BadHandle rows[64];
  int n = 0;
  const char *unknown = "unknown or freed object handle";
  int on_stack = 0;
  const uint64_t made_up[] = {1, 0xdeadbeefu, (uint64_t)(uintptr_t)&on_stack, 0x4b000001ffffff00u};
  for (Object obj = OBJ_KESTRANE; obj <= OBJ_STORE; ++obj) {
    for (size_t i = 0; i < sizeof made_up / sizeof made_up[0]; ++i) {
      BadHandle *r = &rows[n++];
      snprintf(r->what, sizeof r->what, "the made-up value %#llx", (unsigned long long)made_up[i]);
      r->expected = obj;
      r->handle = made_up[i];
      snprintf(r->reason, sizeof r->reason, "%s", unknown);
    }
    /* Freed, and consumed by a method call with the only reference. */
    BadHandle *freed = &rows[n++];
    snprintf(freed->what, sizeof freed->what, "a freed handle");
    freed->expected = obj;
    freed->handle = new_obj(obj, live[OBJ_KESTRANE]);
    free_ok(obj, freed->handle);
    snprintf(freed->reason, sizeof freed->reason, "%s", unknown);

    BadHandle *consumed = &rows[n++];
    snprintf(consumed->what, sizeof consumed->what, "a handle a call consumed");
    consumed->expected = obj;
    consumed->handle = new_obj(obj, live[OBJ_KESTRANE]);
    KestraneCallStatus s = fresh_status();
    (void)call_method(obj, consumed->handle, &s);
    if (s.error_buf.data) release(s.error_buf);
    snprintf(consumed->reason, sizeof consumed->reason, "%s", unknown);

    /* A live handle of each other type. */
    for (Object other = OBJ_KESTRANE; other <= OBJ_STORE; ++other) {
      if (other == obj) continue;
      BadHandle *r = &rows[n++];
      snprintf(r->what, sizeof r->what, "a live %s handle", kObjectNames[other]);
      r->expected = obj;
      r->handle = live[other];
      snprintf(r->reason, sizeof r->reason, "a %s handle where a %s is expected", kObjectNames[other],
               kObjectNames[obj]);
    }
  }
  /* The host let its Kestrane go while a MeshServices still keeps the object. */
  uint64_t kept = new_obj(OBJ_KESTRANE, 0);
  uint64_t over_kept = new_obj(OBJ_SERVICES, kept);
  free_ok(OBJ_KESTRANE, kept);
  BadHandle *r = &rows[n++];
  snprintf(r->what, sizeof r->what, "a Kestrane freed while a MeshServices keeps it");
  r->expected = OBJ_KESTRANE;
  r->handle = kept;
  snprintf(r->reason, sizeof r->reason, "%s", unknown);

  for (int i = 0; i < n; ++i) run_bad(&rows[i]);

  /* Clone and free of 0 do nothing. */
  for (Object obj = OBJ_KESTRANE; obj <= OBJ_STORE; ++obj) {
    KestraneCallStatus s = fresh_status();
    CHECK(clone_obj(obj, 0, &s) == 0 && s.code == 0, "clone of 0 as %s", kObjectNames[obj]);
    free_obj(obj, 0, &s);
    CHECK(s.code == 0, "free of 0 as %s", kObjectNames[obj]);
  }

  /* The services over the freed Kestrane still work. */
  KestraneCallStatus s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_meshservices_unregister_service(clone_ok(OBJ_SERVICES, over_kept),
                                                                              text("printer"), &s) == 0 &&
            s.code == 0,
        "a MeshServices over a Kestrane the host freed");
  free_ok(OBJ_SERVICES, over_kept);

  /* No row consumed a live handle: each still holds exactly its one reference. */
  s = fresh_status();
  KestraneByteBuffer state = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(clone_ok(OBJ_KESTRANE, live[0]), &s);
  CHECK(s.code == 0 && state.len == 4, "the live Kestrane still answers");
  release(state);
  for (Object obj = OBJ_STORE;; --obj) {
    free_ok(obj, live[obj]);
    s = fresh_status();
    free_obj(obj, live[obj], &s);
    expect_refusal(&s, "ptr", unknown, "a second free of the live handle");
    if (obj == OBJ_KESTRANE) break;
  }
}

int main(void) {
  test_bad_handles();
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
