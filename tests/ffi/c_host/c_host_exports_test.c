/* The statistics, identity, receive and retired transport exports through
 * the public header alone: what each returns and what each refuses. */
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives handles through the exported C calls and checks the status codes and bytes that come
   back. Each test makes its own handles, passes a clone to each method call so that its own
   reference outlives the call, and gives that reference up at the end. Two handles talk only when
   the test moves a frame by hand from one's outgoing queue into the other's receive call. Results
   are tallied by CHECK, and main turns the failure count into the exit status. */
static uint64_t pending_acks(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t n = hostbind_kestrane_hostbind_fn_method_kestrane_get_pending_ack_count(clone_of(h), &s);
  CHECK(s.code == 0, "get_pending_ack_count");
  return n;
}

static uint64_t retry_entries(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t n = hostbind_kestrane_hostbind_fn_method_kestrane_get_retry_queue_size(clone_of(h), &s);
  CHECK(s.code == 0, "get_retry_queue_size");
  return n;
}

/* The next Internet frame of `from`, handed to `to` as received from `sender`; 0 when none waited. */
static int carry_internet(uint64_t from, uint64_t to, const char *sender) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(from), &s);
  CHECK(s.code == 0 && b.len >= 1, "internet_get_next_message");
  /* The first byte tags an optional: 1 means a frame follows. The length is tested first so that
     an empty buffer is never indexed, and this early return has to release the buffer itself. */
  if (b.len < 1 || b.data[0] != 1) {
    release(b);
    return 0;
  }
  /* Past the tag, each field is a four-byte length followed by its bytes, so a three-byte
     recipient such as "bob" moves p on by 7. */
  const uint8_t *p = b.data + 1;
  p += 4 + read_u32(p); /* message id */
  p += 4 + read_u32(p); /* recipient */
  /* p now stands at the payload's length, so the payload itself begins at p + 4. It lies inside b,
     which is why b is released only after the receiving call. */
  uint32_t n = read_u32(p);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(to), text(sender),
                                                                           bytes_value(p + 4, n), &s);
  CHECK(s.code == 0, "internet_message_received");
  release(b);
  return 1;
}

static void set_internet(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), 1, &s);
  CHECK(s.code == 0, "internet_status_changed");
}

static void test_pending_acks_and_retries(void) {
  uint64_t alice = make_handle("alice", 0);
  uint64_t bob = make_handle("bob", 0);
  /* Both counts are read before start, so the zeros hold for a handle that has not run yet. */
  CHECK(pending_acks(alice) == 0 && retry_entries(alice) == 0, "a new handle awaits nothing");
  start(alice);
  start(bob);
  set_internet(alice);
  set_internet(bob);
  char id[64];
  CHECK(send_text(alice, "bob", "hello", 5, id, sizeof id), "send_message");
  /* Read before any frame is carried: sending alone raises the count to 1, and only the return
     trip below brings it back to 0. */
  CHECK(pending_acks(alice) == 1, "the sent message awaits its acknowledgement");
  CHECK(carry_internet(alice, bob, "alice"), "alice's frame reached bob");
  /* One frame per call and in this order: Bob has an acknowledgement to give only once Alice's
     frame has reached him. */
  CHECK(carry_internet(bob, alice, "bob"), "bob's acknowledgement reached alice");
  CHECK(pending_acks(alice) == 0, "acknowledged: nothing awaited");
  CHECK(retry_entries(alice) == 0, "nothing to retry");
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

static void test_receive_message_with_nothing_waiting(void) {
  uint64_t h = make_handle("alice", 0);
  start(h);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer r = hostbind_kestrane_hostbind_fn_method_kestrane_receive_message(clone_of(h), &s);
  /* An absent optional is still one byte long, the tag 0, and not an empty buffer. */
  CHECK(s.code == 0 && r.len == 1 && r.data[0] == 0, "nothing waiting: the absent optional (%d bytes)", (int)r.len);
  release(r);
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

static void test_derive_user_id(void) {
  uint64_t h = make_handle("alice", 0);
  uint8_t key[32];
  /* Gives 1, 8, 15 and so on up to 218, so all 32 bytes differ and none wraps. */
  for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(i * 7 + 1);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer by_handle =
      hostbind_kestrane_hostbind_fn_method_kestrane_derive_user_id_from_public_key(clone_of(h), bytes_value(key, 32), &s);
  KestraneByteBuffer by_function = hostbind_kestrane_hostbind_fn_func_derive_address(bytes_value(key, 32), &s);
  CHECK(s.code == 0, "both succeed");
  /* The lengths are compared before memcmp, so neither buffer is read past its end. */
  CHECK(by_handle.len == 44 && by_handle.len == by_function.len &&
            memcmp(by_handle.data, by_function.data, (size_t)by_handle.len) == 0,
        "a 32-byte key gives its address text");
  release(by_handle);
  release(by_function);
  /* Any length, the empty one too: the first 20 bytes of SHA-256 of nothing. */
  KestraneByteBuffer empty =
      hostbind_kestrane_hostbind_fn_method_kestrane_derive_user_id_from_public_key(clone_of(h), bytes_value("", 0), &s);
  /* A fixed text pins the result itself; the comparison above would also pass if both exports were
     wrong in the same way. */
  const char *wanted = "kst1q83mp3zznr7pc9y6l06v3xt0hyjz0tjpus8eex8v";
  CHECK(s.code == 0 && empty.len == 44 && memcmp(empty.data, wanted, 44) == 0, "the empty key: \"%.*s\"",
        (int)empty.len, (const char *)empty.data);
  release(empty);
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* A TransportMetricsReport: the six fixed fields, then twelve absent optionals; `extra` bytes after it. */
static KestraneByteBuffer metrics_record(int extra) {
  /* Six four-byte zeros and twelve zero tags make 36 bytes; an extra of 1 makes 37. */
  Enc e = {0};
  for (int i = 0; i < 6; ++i) put_u32(&e, 0);
  for (int i = 0; i < 12; ++i) put_u8(&e, 0);
  for (int i = 0; i < extra; ++i) put_u8(&e, 0);
  return done(&e);
}

/* Code 2 with its raw failure text, which is released. */
static int failure_is(KestraneCallStatus *s, const char *wanted) {
  /* The code is tested first, so the error buffer is read only after a failure, and the length
     next, so memcmp stays within it. */
  int same = s->code == 2 && (size_t)s->error_buf.len == strlen(wanted) &&
             memcmp(s->error_buf.data, wanted, strlen(wanted)) == 0;
  /* Any failure's buffer is released, not just code 2's, and only after the comparison has read
     it. The fresh status then lets the caller use s for its next call. */
  if (s->code != 0) release(s->error_buf);
  *s = fresh_status();
  return same;
}

static void test_retired_transport_exports(void) {
  uint64_t h = make_handle("alice", 0);
  KestraneCallStatus s = fresh_status();
  /* The second pass shows that repeating the same report is accepted too. */
  for (int i = 0; i < 2; ++i) {
    hostbind_kestrane_hostbind_fn_method_kestrane_update_transport_metrics(clone_of(h), priority(1), metrics_record(0),
                                                                            &s);
    CHECK(s.code == 0 && s.error_buf.data == NULL, "update_transport_metrics call %d succeeds", i + 1);
  }
  /* Here priority encodes the transport kind, whatever its name says; 9 is outside the enum, and
     the failure names both the argument and the value. */
  hostbind_kestrane_hostbind_fn_method_kestrane_update_transport_metrics(clone_of(h), priority(9), metrics_record(0),
                                                                          &s);
  CHECK(failure_is(&s, "Failed to convert arg 'transport_type':\nInvalid TransportType enum value: 9"),
        "a bad kind is a lift failure");
  /* The kind is valid again, so the refusal comes from the record alone: one byte is left after
     its last field, hence count 1. */
  hostbind_kestrane_hostbind_fn_method_kestrane_update_transport_metrics(clone_of(h), priority(1), metrics_record(1),
                                                                          &s);
  CHECK(failure_is(&s, "Failed to convert arg 'metrics':\njunk data left in buffer after lifting (count: 1)"),
        "a record with a byte too many is a lift failure");

  /* ble_return_fragment takes the reference it is given and nothing else. */
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_return_fragment(clone_of(h), &s);
  CHECK(s.code == 0 && s.error_buf.data == NULL, "ble_return_fragment");
  /* get_state serves only as a probe that h still answers; its result is released unread. */
  KestraneByteBuffer st = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(clone_of(h), &s);
  CHECK(s.code == 0, "the handle lives on after ble_return_fragment");
  release(st);
  /* Given the last reference, it releases the handle. */
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_return_fragment(h, &s);
  /* That call was given h itself, not a clone, so no free_kestrane follows: it would give up the
     same reference twice. */
  CHECK(s.code == 0, "ble_return_fragment with the last reference");
}

int main(void) {
  test_pending_acks_and_retries();
  test_receive_message_with_nothing_waiting();
  test_derive_user_id();
  test_retired_transport_exports();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
