/* Which links carry other devices' messages, through the public header: a
 * relay carries them over its mesh links only (Wi-Fi Direct, BLE), never
 * onto the Internet relay. bob is on all three; alice on Wi-Fi Direct,
 * carol on BLE and dave on the Internet relay alone. alice reaches carol
 * through bob, and her message_delivered names carol's last hop (BLE, a
 * link alice does not have) and the relays the message crossed; dave and carol cannot reach each other, and
 * each hears so: message_undeliverable from the relay's verdict, or
 * message_failed once the retries are spent. Short retries keep it quick. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "kestrane_records.h"

#include <stdlib.h>
#include <time.h>

typedef struct {
  const char *name;
  int wifi, ble, internet;
  uint64_t handle;
  char events[16384];
} Device;

enum { DEVICES = 4 };
static Device devices[DEVICES] = {
    {"alice", 1, 0, 0, 0, {0}}, {"bob", 1, 1, 1, 0, {0}}, {"carol", 0, 1, 0, 0, {0}}, {"dave", 0, 0, 1, 0, {0}}};
static Device *const alice = &devices[0], *const bob = &devices[1], *const carol = &devices[2],
                     *const dave = &devices[3];
/* Frames the Internet relay carried, and those bob put on it. */
static int relay_frames, relay_frames_from_bob;

static Device *named(const char *name) {
  for (int i = 0; i < DEVICES; ++i)
    if (strcmp(devices[i].name, name) == 0) return &devices[i];
  return NULL;
}

static void open_device(Device *d) {
  KestraneConfig c = kestrane_config_defaults("com.example.reach", d->name);
  c.enable_wifi_direct = d->wifi;
  c.enable_ble = d->ble;
  c.enable_internet = d->internet;
  c.mesh_relay.jitter_min_ms = kestrane_u64(0);
  c.mesh_relay.jitter_max_ms = kestrane_u64(0);
  c.mesh_relay.bias_max_handicap_ms = kestrane_u64(0);
  KestraneCallStatus st = fresh_status();
  d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(&c), &st);
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "constructing %s: %s", d->name, failure);
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(d->handle), &st);
  if (d->wifi) hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(kestrane_ref(d->handle), 1, &st);
  if (d->ble) hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(kestrane_ref(d->handle), 1, &st);
  if (d->internet) hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(kestrane_ref(d->handle), 1, &st);
  KestraneAckConfig ack = kestrane_ack_config_defaults();
  ack.default_timeout_ms = 200;
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(kestrane_ref(d->handle),
                                                                  kestrane_ack_config_buffer(&ack), &st);
  KestraneRetryConfig retry = kestrane_retry_config_defaults();
  retry.max_retries = 2;
  retry.initial_delay_ms = 50;
  retry.max_delay_ms = 100;
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(kestrane_ref(d->handle),
                                                                    kestrane_retry_config_buffer(&retry), &st);
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "setting %s up: %s", d->name, failure);
}

static void neighbours(Device *a, Device *b, int wifi) {
  KestraneCallStatus st = fresh_status();
  for (int side = 0; side < 2; ++side) {
    Device *d = side ? b : a, *peer = side ? a : b;
    if (wifi)
      hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(kestrane_ref(d->handle),
                                                                                kestrane_text(peer->name), &st);
    else
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(kestrane_ref(d->handle),
                                                                        kestrane_text(peer->name), -50, &st);
  }
  char failure[256];
  CHECK(kestrane_failure(&st, failure, sizeof failure) == 0, "%s and %s meet: %s", a->name, b->name, failure);
}

/* One round: each device ticks, its frames go where they name, its events are kept. */
static void round_trip(void) {
  for (int i = 0; i < DEVICES; ++i) {
    Device *from = &devices[i];
    KestraneCallStatus st = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(kestrane_ref(from->handle), &st);
    KestraneFrame f;
    /* The two mesh links: a frame reaches a device that has the link. */
    for (int wifi = 1; wifi >= 0; --wifi) {
      while (kestrane_next_frame(from->handle, wifi ? KESTRANE_LINK_WIFI_DIRECT : KESTRANE_LINK_BLE, &f, NULL, 0)) {
        Device *to = named(f.recipient);
        if (to && (wifi ? to->wifi : to->ble))
          (wifi ? hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received
                : hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received)(
              kestrane_ref(to->handle), kestrane_text(from->name), kestrane_bytes_value(f.data, f.len), &st);
        kestrane_release(f.buffer);
      }
    }
    /* The Internet relay knows only the devices on it. */
    while (kestrane_next_frame(from->handle, KESTRANE_LINK_INTERNET, &f, NULL, 0)) {
      Device *to = named(f.recipient);
      ++relay_frames;
      relay_frames_from_bob += from == bob;
      if (to && to->internet) {
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
            kestrane_ref(to->handle), kestrane_text(from->name), kestrane_bytes_value(f.data, f.len), &st);
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(kestrane_ref(from->handle),
                                                                            kestrane_text(f.message_id), &st);
      } else {
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_send_failed_with_reason(
            kestrane_ref(from->handle), kestrane_text(f.message_id), kestrane_optional_text("recipient_unreachable"),
            &st);
      }
      kestrane_release(f.buffer);
    }
    char *event;
    while ((event = kestrane_next_event(from->handle, NULL, 0)) != NULL) {
      const size_t have = strlen(from->events), n = strlen(event);
      if (have + n + 2 < sizeof from->events) {
        memcpy(from->events + have, event, n);
        memcpy(from->events + have + n, "\n", 2);
      }
      free(event);
    }
  }
}

static void send_to(Device *from, const Device *to, const char *text, char *id, size_t cap) {
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      kestrane_ref(from->handle), kestrane_text(to->name), kestrane_text(text),
      kestrane_priority(KESTRANE_MESSAGE_PRIORITY_MEDIUM), kestrane_absent(), &st);
  char failure[256];
  id[0] = '\0';
  const int code = kestrane_failure(&st, failure, sizeof failure);
  CHECK(code == 0, "%s sends to %s: %s", from->name, to->name, failure);
  if (code) return;
  const size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(id, b.data, n);
  id[n] = '\0';
  kestrane_release(b);
}

/* The event of `type` for message `id` among the device's events, or NULL. */
static const char *event_for(const Device *d, const char *type, const char *id) {
  char needle[128];
  snprintf(needle, sizeof needle, "{\"type\":\"%s\",\"message_id\":\"%s\"", type, id);
  return strstr(d->events, needle);
}

int main(void) {
  for (int i = 0; i < DEVICES; ++i) open_device(&devices[i]);
  neighbours(alice, bob, 1);
  neighbours(bob, carol, 0);

  char to_carol[64], dave_to_carol[64], carol_to_dave[64];
  send_to(alice, carol, "over two mesh links", to_carol, sizeof to_carol);
  send_to(dave, carol, "from the relay", dave_to_carol, sizeof dave_to_carol);
  send_to(carol, dave, "to the relay", carol_to_dave, sizeof carol_to_dave);
  const struct timespec pause = {0, 5 * 1000 * 1000};
  for (int round = 0; round < 1000; ++round) {
    round_trip();
    if (event_for(alice, "message_delivered", to_carol) && event_for(carol, "message_failed", carol_to_dave) &&
        event_for(dave, "message_undeliverable", dave_to_carol))
      break;
    nanosleep(&pause, NULL);
  }

  /* Across a relay over Wi-Fi Direct then BLE: delivered, and the transport
   * named is the one the message reached carol on. */
  const char *delivered = event_for(alice, "message_delivered", to_carol);
  char transport[32] = "";
  if (delivered) kestrane_json_string(delivered, "transport", transport, sizeof transport);
  CHECK(strstr(carol->events, "\"content\":\"over two mesh links\"") != NULL, "carol received alice's message");
  CHECK(delivered && strcmp(transport, "ble") == 0 && kestrane_json_integer(delivered, "hop_count", -1) == 1,
        "alice's message_delivered names carol's last hop and the one relay: %s", delivered ? delivered : alice->events);

  /* The relay never takes frames for others onto the Internet relay, nor
   * brings the relay's frames onto its mesh links. */
  CHECK(strstr(carol->events, "from the relay") == NULL, "dave's message never reaches carol");
  CHECK(strstr(dave->events, "\"type\":\"message_received\"") == NULL, "carol's message never reaches dave");
  CHECK(relay_frames > 0 && relay_frames_from_bob == 0, "bob put none of the %d relay frames on it",
        relay_frames);
  CHECK(event_for(dave, "message_undeliverable", dave_to_carol) != NULL,
        "dave hears the relay cannot reach carol: %s", dave->events);
  CHECK(event_for(carol, "message_failed", carol_to_dave) != NULL, "carol's message to dave fails: %s", carol->events);
  CHECK(event_for(carol, "message_delivered", carol_to_dave) == NULL && event_for(dave, "message_delivered",
                                                                                 dave_to_carol) == NULL,
        "neither is reported delivered");

  char failure[256];
  for (int i = 0; i < DEVICES; ++i) kestrane_close(devices[i].handle, failure, sizeof failure);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
