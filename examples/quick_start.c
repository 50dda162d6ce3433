#include <kestrane/kestrane.h>
#include <stdio.h>
#include <stdlib.h>

#include <kestrane/kestrane_records.h> /* installed with kestrane.h: record writers and readers */

/* A handle for `user` with the default configuration and the Internet link up. */
static uint64_t device(const char *user) {
  KestraneConfig c = kestrane_config_defaults("com.example.quickstart", user);
  c.enable_internet = 1;
  KestraneCallStatus st = {0};
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(h), &st);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(kestrane_ref(h), 1, &st);
  return st.code == KESTRANE_CALL_SUCCESS ? h : 0;
}

int main(void) {
  uint64_t alice = device("alice"), bob = device("bob");
  if (!alice || !bob) return 1;
  KestraneCallStatus st = {0};
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      kestrane_ref(alice), kestrane_text("bob"), kestrane_text("hello bob"),
      kestrane_priority(KESTRANE_MESSAGE_PRIORITY_MEDIUM), kestrane_absent(), &st);
  if (st.code != KESTRANE_CALL_SUCCESS) return 1;
  kestrane_release(id);

  /* The host is the link: it takes alice's frame for the relay and hands it to bob. */
  KestraneByteBuffer out = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(kestrane_ref(alice), &st);
  KestraneReader r = kestrane_reader(out); /* InternetOutboundFrame?: message_id, recipient, data, ... */
  char frame_id[64], recipient[64];
  size_t n = 0;
  if (!kestrane_get_present(&r)) return 1;
  kestrane_get_string(&r, frame_id, sizeof frame_id);
  kestrane_get_string(&r, recipient, sizeof recipient);
  const uint8_t *frame = kestrane_get_bytes(&r, &n);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(kestrane_ref(bob), kestrane_text("alice"),
                                                                           kestrane_bytes_value(frame, n), &st);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(kestrane_ref(alice), kestrane_text(frame_id), &st);
  kestrane_release(out);

  /* What arrived comes to bob as events; message_received carries the text. */
  char *event, sender[64], content[1024];
  while ((event = kestrane_next_event(bob, NULL, 0)) != NULL) {
    if (kestrane_json_string(event, "type", content, sizeof content) && strcmp(content, "message_received") == 0) {
      kestrane_json_string(event, "sender", sender, sizeof sender);
      kestrane_json_string(event, "content", content, sizeof content);
      printf("bob received \"%s\" from %s\n", content, sender);
    }
    free(event);
  }
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &st);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &st);
  return st.code;
}
