#include <kestrane/kestrane.h>
#include <stdio.h>

int main(void) {
  /* An FfiConfig record, field by field as kestrane.h describes it: app "demo", user "alice", Internet only. */
  static const uint8_t config[] = {0, 0, 0, 4, 'd', 'e', 'm', 'o', 0, 0, 0, 5, 'a', 'l', 'i', 'c', 'e', 0, 0, 1, 0, 0, 0,
      8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xea, 0x60, 0, 0, 0, 1, 0,
      0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  KestraneCallStatus st = {0};
  uint64_t k = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(
      ffi_kestrane_hostbind_bytebuffer_from_bytes((KestraneHostBytes){sizeof config, config}, &st), &st);
  if (st.code != KESTRANE_CALL_SUCCESS) return 1;
  /* Every method call consumes the handle reference it is given: clone to keep yours. */
  hostbind_kestrane_hostbind_fn_method_kestrane_start(hostbind_kestrane_hostbind_fn_clone_kestrane(k, &st), &st);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(
      hostbind_kestrane_hostbind_fn_clone_kestrane(k, &st), 1, &st);
  KestraneByteBuffer event = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(
      hostbind_kestrane_hostbind_fn_clone_kestrane(k, &st), &st);
  /* string?: a presence byte, then a big-endian i32 length and the event's JSON text. */
  if (event.len > 5) printf("%.*s\n", (int)(event.len - 5), (const char *)event.data + 5);
  ffi_kestrane_hostbind_bytebuffer_free(event, &st);
  hostbind_kestrane_hostbind_fn_free_kestrane(k, &st);
  return st.code;
}
