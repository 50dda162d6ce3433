/* Two handles in one process, driven through the public header alone, in
 * the plaintext configuration: sending, the carriers' pull and verdicts, the
 * feeds, round trips over BLE, Wi-Fi Direct and Reticulum, the signals and
 * connection-request methods, and the refusals with their exact texts. */
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


/* Sends and expects failure. send_text writes into one buffer in both outcomes, the message id on
   success and the error text on failure, so `ok` has to be tested as well as the string. The match
   is exact: rewording an error in the library breaks these tests. */
static void expect_refusal(uint64_t h, const char *to, const char *content, size_t len, const char *wanted,
                           const char *what) {
  char got[1024];
  /* The length is passed separately, so the content needs no terminating NUL; the oversized buffer
     in test_refusals relies on that. */
  int ok = send_text(h, to, content, len, got, sizeof got);
  CHECK(!ok && strcmp(got, wanted) == 0, "%s: \"%s\", wanted \"%s\"", what, got, wanted);
}

/* Tells the handle whether its Internet carrier is up. Frames sent while it is down stay queued,
   and pull_internet yields them once this has been called with 1. */
static void set_connected(uint64_t h, int up) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(clone_of(h), (int8_t)up, &s);
  CHECK(s.code == 0, "internet_status_changed");
}

/* A pulled Internet frame: its id, recipient and bytes. */
typedef struct {
  /* Zero when the queue had nothing to give. The struct is zeroed first, so `data` is then NULL
     and passing it to free is harmless. */
  int present;
  char id[64];
  char recipient[64];
  /* Heap copy owned by whoever called pull_internet, which must free it. */
  uint8_t *data;
  size_t len;
} Frame;

/* Takes one frame off the handle's outgoing Internet queue. The returned buffer starts with a flag
   byte; when that is 1, the id, the recipient, a 32-bit length and that many bytes follow. An
   empty queue still succeeds, with a different flag, which lets callers loop until `present` is 0. */
static Frame pull_internet(uint64_t h) {
  Frame f;
  memset(&f, 0, sizeof f);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 1, "internet_get_next_message");
  if (b.len >= 1 && b.data[0] == 1) {
    f.present = 1;
    /* read_text returns the position just after the text it read, so the fields must be read in
       exactly this order. */
    const uint8_t *p = read_text(b.data + 1, f.id, sizeof f.id);
    p = read_text(p, f.recipient, sizeof f.recipient);
    f.len = read_u32(p);
    f.data = (uint8_t *)malloc(f.len);
    /* The 4 skips the 32-bit length that read_u32 has just read without moving `p`. */
    memcpy(f.data, p + 4, f.len);
  }
  /* Everything needed has been copied into `f` by now; nothing in the Frame points into this
     buffer. */
  release(b);
  return f;
}

/* Walks one plaintext handle through its refusals in an order that matters: the unstarted case
   must come before start, and the block before the send it is meant to stop. A second handle,
   created with encryption required, covers the missing-MLS case. */
static void test_refusals(void) {
  uint64_t alice = make_handle("alice", 0);
  /* Recipient and content are both valid here, so the missing start is the only reason left for
     the refusal. */
  expect_refusal(alice, "bob", "hi", 2, "Protocol not started", "before start");
  start(alice);
  expect_refusal(alice, "", "hi", 2, "Invalid argument: Invalid recipient user ID: Invalid user ID: User ID cannot be empty",
                 "bad recipient");
  /* One byte over the limit: 262144 is the largest size the error text allows, so 262145 is the
     smallest length that must fail. */
  char *big = (char *)malloc(262145);
  memset(big, 'x', 262145);
  expect_refusal(alice, "bob", big, 262145,
                 "Invalid argument: Message content too large: 262145 bytes (max 262144); use send_media for large "
                 "payloads",
                 "262,145-byte content");
  free(big);
  /* Thirteen bytes: the twelve of the marker plus one "x". This shows that a prefix match is
     enough, not only content equal to the marker. */
  expect_refusal(alice, "bob", "__CONN_REQ__x", 13,
                 "Invalid argument: Message content must not start with a reserved internal prefix", "reserved marker");

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_block_user(clone_of(alice), text("bob"), &s);
  CHECK(s.code == 0, "block_user");
  expect_refusal(alice, "bob", "hi", 2, "User is blocked: bob", "blocked recipient");
  hostbind_kestrane_hostbind_fn_method_kestrane_block_user(clone_of(alice), text("alice"), &s);
  char got[256];
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got, "Invalid configuration: Cannot block own user ID") == 0, "blocking oneself: \"%s\"", got);
  /* The status still holds the error from blocking oneself. It is reset so that the text read next
     can only come from the unblock call. */
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_unblock_user(clone_of(alice), text(""), &s);
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got, "Invalid configuration: Invalid user ID: User ID cannot be empty") == 0,
        "unblocking a malformed id: \"%s\"", got);
  s = fresh_status();
  /* The free call is given the handle itself, while the method calls are given clone_of(handle).
     The handle must not be used after this point. */
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);

  /* The second argument of 1 requires encryption. start still succeeds without MLS being set up;
     it is the send that is refused. */
  uint64_t strict = make_handle("carol", 1);
  start(strict);
  expect_refusal(strict, "bob", "hi", 2,
                 "Failed to encrypt message: MLS encryption is required (the default) but MLS is not initialized — "
                 "call initialize_mls() with secure and protocol-state storage, or explicitly opt out with "
                 "require_encryption=false to send plaintext",
                 "require_encryption without MLS");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(strict, &s);
}

/* Follows messages from alice to bob and the acknowledgements back, with the test itself acting as
   the relay: it pulls frames from one handle and feeds them to the other. Each step depends on the
   queues and events left by the one before, so the blocks cannot be reordered. */
static void test_internet_send_and_feed(void) {
  uint64_t alice = make_handle("alice", 0);
  uint64_t bob = make_handle("bob", 0);
  start(alice);
  start(bob);
  char events[16384];
  /* Clears the start-up events so that later searches see only what this test caused. */
  drain_events(alice, events, sizeof events);
  drain_events(bob, events, sizeof events);

  /* Carrier down: the frame waits in the transport. */
  char id[64];
  /* The send succeeds although the carrier is down, and returns a 36-character id. That same id
     must reappear on the frame pulled after the carrier comes up. */
  CHECK(send_text(alice, "bob", "hello bob", 9, id, sizeof id) && strlen(id) == 36, "send_message id \"%s\"", id);
  Frame none = pull_internet(alice);
  CHECK(!none.present, "nothing leaves while the relay is down");

  /* The carrier edge hands the frame out. */
  set_connected(alice, 1);
  set_connected(bob, 1);
  Frame f = pull_internet(alice);
  CHECK(f.present && strcmp(f.id, id) == 0 && strcmp(f.recipient, "bob") == 0, "the frame for bob (\"%s\")", f.id);
  /* alice's events have not been drained since before the first send, so the deferral raised while
     the carrier was down is still waiting here. */
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"message_deferred\"") != NULL, "the send while down deferred: %s", events);
  free(f.data);

  /* With the relay up, a send goes straight out. */
  CHECK(send_text(alice, "bob", "hello again", 11, id, sizeof id), "second send");
  /* message_sent is looked for before the frame is pulled or confirmed, so with the relay up it
     must not depend on either step. */
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"message_sent\"") != NULL, "message_sent raised: %s", events);
  f = pull_internet(alice);
  CHECK(f.present && strcmp(f.id, id) == 0, "the second frame");

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(alice), text(f.id), &s);
  CHECK(s.code == 0, "internet_confirm_sent");

  /* A failed CHECK does not by itself leave the function, so this guard keeps an absent frame,
     with NULL data, from being fed to bob. */
  if (f.present) {
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text("alice"),
                                                                             bytes_value(f.data, f.len), &s);
    CHECK(s.code == 0, "internet_message_received");
    drain_events(bob, events, sizeof events);
    CHECK(strstr(events, "\"type\":\"neighbor_discovered\"") != NULL && strstr(events, "\"transport\":\"Internet\""),
          "neighbor_discovered over Internet: %s", events);
    CHECK(strstr(events, "\"type\":\"message_received\"") != NULL, "bob received the message: %s", events);

    /* The same frame again: acknowledged again, surfaced no second time. */
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text("alice"),
                                                                             bytes_value(f.data, f.len), &s);
    CHECK(s.code == 0, "re-fed frame");
    drain_events(bob, events, sizeof events);
    CHECK(strstr(events, "\"type\":\"message_received\"") == NULL, "a re-fed frame is surfaced once: %s", events);
    CHECK(strstr(events, "\"type\":\"neighbor_discovered\"") == NULL,
          "a neighbour already seen raises no second neighbor_discovered: %s", events);

    /* Both acknowledgements go back; the message is delivered once. */
    int acks = 0;
    /* Pulls until bob's queue is empty. The two feeds of one frame must have queued two
       acknowledgements: a duplicate is hidden from the application but still answered, so a sender
       whose first acknowledgement was lost can stop waiting. */
    for (Frame ack = pull_internet(bob); ack.present; ack = pull_internet(bob)) {
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(alice), text("bob"),
                                                                               bytes_value(ack.data, ack.len), &s);
      CHECK(s.code == 0, "ack to alice");
      free(ack.data);
      ++acks;
    }
    CHECK(acks == 2, "two acknowledgements, got %d", acks);
    drain_events(alice, events, sizeof events);
    const char *first = strstr(events, "\"type\":\"message_delivered\"");
    /* Searching again from one character past the first match finds a second occurrence if there
       is one. Two acknowledgements were fed in, but only one delivery event may come out. */
    CHECK(first != NULL && strstr(first + 1, "\"type\":\"message_delivered\"") == NULL, "delivered once: %s", events);
  }
  free(f.data);

  /* A frame over the size limit is refused with the transport's text. */
  uint8_t *huge = (uint8_t *)calloc(1048577, 1);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text("alice"),
                                                                           bytes_value(huge, 1048577), &s);
  char got[512];
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got,
               "Transport error: Failed to process internet message: Message too large: 1048577 bytes exceeds limit "
               "of 1048576 bytes") == 0,
        "oversized frame: \"%s\"", got);
  free(huge);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

/* Takes one BLE peer through discovered, lost and discovered again, checking both the peer count
   and the events. Draining between the stages matters: the final check counts discoveries, and the
   first one must already be out of the way. */
static void test_ble_peers(void) {
  uint64_t bob = make_handle("bob", 0);
  start(bob);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(clone_of(bob), text("alice"), -60, &s);
  CHECK(s.code == 0, "ble_peer_discovered");
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_peer_count(clone_of(bob), &s) == 1, "one BLE peer");
  char events[8192];
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"transport\":\"BLE\"") && strstr(events, "\"rssi\":-60"), "BLE neighbour: %s", events);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_lost(clone_of(bob), text("alice"), &s);
  CHECK(s.code == 0, "ble_peer_lost");
  drain_events(bob, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"neighbor_lost\"") != NULL, "neighbor_lost: %s", events);
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_peer_count(clone_of(bob), &s) == 0, "no BLE peer");
  /* Seen again after being lost: discovered again, once however often it shows. */
  for (int sighting = 0; sighting < 3; ++sighting) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(clone_of(bob), text("alice"), -58, &s);
    CHECK(s.code == 0, "ble_peer_discovered again");
  }
  drain_events(bob, events, sizeof events);
  {
    const char *first = strstr(events, "\"type\":\"neighbor_discovered\"");
    CHECK(first != NULL && strstr(first + 1, "\"type\":\"neighbor_discovered\"") == NULL,
          "one neighbor_discovered for a peer back after being lost: %s", events);
  }
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

/* ---------------------------------------------------------------- the mesh links and Reticulum */

enum { LINK_BLE, LINK_WIFI, LINK_RETICULUM };

/* One unit pulled from a link: the peer (or recipient) and the bytes. */
typedef struct {
  int present;
  char peer[64];
  uint8_t *data;
  size_t len;
} Packet;

/* The counterpart of pull_internet for the three other carriers, with the same leading flag byte.
   BLE and Wi-Fi Direct units carry one text, the peer, before the length and bytes; Reticulum
   units carry two. The caller frees `data`. */
static Packet pull_link(uint64_t h, int link) {
  Packet p;
  memset(&p, 0, sizeof p);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b;
  if (link == LINK_BLE)
    b = hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(clone_of(h), &s);
  else if (link == LINK_WIFI)
    b = hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(clone_of(h), &s);
  else
    b = hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_get_next_message(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 1, "pull from link %d", link);
  if (b.len >= 1 && b.data[0] == 1) {
    p.present = 1;
    const uint8_t *at = read_text(b.data + 1, p.peer, sizeof p.peer);
    /* The first read put the message id in `p.peer`; this one overwrites it with the recipient,
       because Packet has no place for an id. */
    if (link == LINK_RETICULUM) at = read_text(at, p.peer, sizeof p.peer); /* message id, then recipient */
    p.len = read_u32(at);
    /* malloc(0) may return NULL, so an empty unit gets one byte and the copy below still has a
       valid destination. */
    p.data = (uint8_t *)malloc(p.len ? p.len : 1);
    memcpy(p.data, at + 4, p.len);
  }
  release(b);
  return p;
}

/* Hands one pulled unit to the receiving side of the same link. `from` is the sender as the
   receiver knows it, not the peer stored in the packet, which names the destination. The packet's
   bytes stay with the caller. */
static void feed_link(uint64_t h, int link, const char *from, const Packet *p) {
  KestraneCallStatus s = fresh_status();
  if (link == LINK_BLE)
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(clone_of(h), text(from),
                                                                         bytes_value(p->data, p->len), &s);
  else if (link == LINK_WIFI)
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(clone_of(h), text(from),
                                                                                bytes_value(p->data, p->len), &s);
  else
    hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_message_received(clone_of(h), text(from),
                                                                              bytes_value(p->data, p->len), &s);
  CHECK(s.code == 0, "feed link %d from %s", link, from);
}

/* Moves every unit `from` holds to `to`; how many went. */
static int carry(uint64_t from, const char *from_name, uint64_t to, int link) {
  int n = 0;
  /* Stops when the sending handle reports nothing left. Only what `from` has queued is moved;
     replies that `to` queues in the meantime need a second carry in the other direction. */
  for (Packet p = pull_link(from, link); p.present; p = pull_link(from, link)) {
    feed_link(to, link, from_name, &p);
    free(p.data);
    ++n;
  }
  return n;
}

/* Brings the link up on a handle and reports the other side as its peer. */
static void link_up(uint64_t h, int link, const char *peer) {
  KestraneCallStatus s = fresh_status();
  if (link == LINK_BLE) {
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(clone_of(h), 1, &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(clone_of(h), text(peer), -50, &s);
  } else if (link == LINK_WIFI) {
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(h), 1, &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(h), text(peer), &s);
  } else {
    hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_status_changed(clone_of(h), 1, &s);
  }
  CHECK(s.code == 0, "link %d up", link);
}

/* alice sends `len` bytes to bob over one link; bob surfaces it once and
 * alice hears it delivered once. */
static void round_trip(int link, size_t len, int min_units, const char *what) {
  uint64_t alice = make_handle("alice", 0);
  uint64_t bob = make_handle("bob", 0);
  start(alice);
  start(bob);
  link_up(alice, link, "bob");
  link_up(bob, link, "alice");
  static char events[65536];
  /* Start-up and link events are discarded first, since the checks below count occurrences
     exactly. */
  drain_events(alice, events, sizeof events);
  drain_events(bob, events, sizeof events);

  char *content = (char *)malloc(len);
  /* Repeats a to z, so index 26 is "a" again. The content has no terminating NUL and is sent by
     length. */
  for (size_t i = 0; i < len; ++i) content[i] = (char)('a' + i % 26);
  char id[1024];
  /* On failure `id` holds the error text, which is why it is printed in the message and why it is
     far larger than a 36-character id. */
  CHECK(send_text(alice, "bob", content, len, id, sizeof id), "%s: send (%s)", what, id);
  free(content);
  int units = carry(alice, "alice", bob, link);
  CHECK(units >= min_units, "%s: %d units carried, wanted at least %d", what, units, min_units);
  drain_events(bob, events, sizeof events);
  CHECK(count_of(events, "\"type\":\"message_received\"") == 1, "%s: bob received it once: %s", what, events);
  CHECK(carry(bob, "bob", alice, link) >= 1, "%s: the acknowledgement goes back", what);
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"message_sent\"") != NULL, "%s: message_sent: %s", what, events);
  /* The id is searched for in the whole batch of events, so this ties the batch to the message
     without proving which event carries it. */
  CHECK(count_of(events, "\"type\":\"message_delivered\"") == 1 && strstr(events, id) != NULL,
        "%s: delivered once: %s", what, events);

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

static void test_link_round_trips(void) {
  /* 2,000 bytes at the 185-byte default fragment size: many fragments. */
  round_trip(LINK_BLE, 2000, 10, "BLE 2,000 bytes");
  round_trip(LINK_WIFI, 40, 1, "Wi-Fi Direct");
  round_trip(LINK_RETICULUM, 40, 1, "Reticulum");
}

/* Alice and bob started, both on the Internet relay, their start-up events
 * drained into `events`. */
static void connected_pair(uint64_t *alice, uint64_t *bob, char *events, size_t cap) {
  *alice = make_handle("alice", 0);
  *bob = make_handle("bob", 0);
  start(*alice);
  start(*bob);
  set_connected(*alice, 1);
  set_connected(*bob, 1);
  drain_events(*alice, events, cap);
  drain_events(*bob, events, cap);
}

/* Before MLS a read receipt leaves unsigned, and the receiver refuses it. */
static void test_unsigned_read_receipt(void) {
  uint64_t alice, bob;
  static char events[16384];
  connected_pair(&alice, &bob, events, sizeof events);

  Enc ids = {0};
  /* A list is encoded as a 32-bit count followed by its items; here one message id. */
  put_u32(&ids, 1);
  put_str(&ids, "00112233-4455-4677-8899-aabbccddeeff");
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id =
      hostbind_kestrane_hostbind_fn_method_kestrane_send_read_receipt(clone_of(bob), text("alice"), done(&ids), &s);
  CHECK(s.code == 0 && id.len == 36, "send_read_receipt (code %d)", (int)s.code);
  /* A buffer is returned only when the call succeeds, so it is released only then. */
  if (s.code == 0) release(id);
  int frames = 0;
  for (Frame f = pull_internet(bob); f.present; f = pull_internet(bob)) {
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(alice), text("bob"),
                                                                             bytes_value(f.data, f.len), &s);
    CHECK(s.code == 0, "receipt fed to alice");
    free(f.data);
    ++frames;
  }
  /* Exactly one frame must have been fed; with none, the absence of a receipt event below would
     prove nothing. */
  CHECK(frames == 1, "one receipt frame, got %d", frames);
  drain_events(alice, events, sizeof events);
  CHECK(strstr(events, "UNSIGNED_CONTROL_REJECTED") != NULL, "refused as unsigned: %s", events);
  CHECK(strstr(events, "\"type\":\"read_receipt\"") == NULL && strstr(events, "message_read") == NULL,
        "no receipt surfaced: %s", events);

  /* The empty list is refused before anything is sent. */
  Enc none = {0};
  put_u32(&none, 0);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_send_read_receipt(clone_of(bob), text("alice"), done(&none), &s);
  char got[256];
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got, "Invalid argument: message_ids must not be empty") == 0, "empty receipt: \"%s\"", got);

  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

/* The connection-request methods refuse a malformed or blocked user with
 * their texts, and otherwise return the control message's id. */
static void test_connection_request_methods(void) {
  uint64_t alice = make_handle("alice", 0);
  start(alice);
  KestraneCallStatus s = fresh_status();
  char got[512];
  hostbind_kestrane_hostbind_fn_method_kestrane_block_user(clone_of(alice), text("mallory"), &s);
  /* The first pass uses "a/b", refused for its slash; the second uses "mallory", a valid id
     refused because it was blocked above. */
  for (int blocked = 0; blocked < 2; ++blocked) {
    const char *who = blocked ? "mallory" : "a/b";
    const char *wanted = blocked ? "User is blocked: mallory"
                                 : "Invalid argument: Invalid recipient user ID: Invalid user ID: User ID contains "
                                   "invalid characters ('/', '\\', or ':')";
    /* Reset before each call, since the previous one is expected to have left an error in the
       status. */
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_reject_connection_request(clone_of(alice), text(who), &s);
    error_text(&s, got, sizeof got);
    CHECK(strcmp(got, wanted) == 0, "reject %s: \"%s\"", who, got);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_cancel_connection_request(clone_of(alice), text(who), &s);
    error_text(&s, got, sizeof got);
    CHECK(strcmp(got, wanted) == 0, "cancel %s: \"%s\"", who, got);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_accept_connection_request(clone_of(alice), text(who), text("Alice"),
                                                                             absent(), &s);
    error_text(&s, got, sizeof got);
    CHECK(strcmp(got, wanted) == 0, "accept %s: \"%s\"", who, got);
  }
  s = fresh_status();
  KestraneByteBuffer id =
      hostbind_kestrane_hostbind_fn_method_kestrane_reject_connection_request(clone_of(alice), text("bob"), &s);
  CHECK(s.code == 0 && id.len == 36, "reject_connection_request returns an id (code %d)", (int)s.code);
  if (s.code == 0) release(id);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
}

/* Plain substring search over counted bytes. strstr would not do, because a pulled frame is copied
   without a terminating NUL. */
static int holds(const uint8_t *d, size_t n, const char *needle) {
  size_t k = strlen(needle);
  /* Written as a sum because `n - k` would wrap around for a needle longer than the data. With n =
     3 and k = 7 the condition is false at once and the result is 0. */
  for (size_t i = 0; i + k <= n; ++i)
    if (memcmp(d + i, needle, k) == 0) return 1;
  return 0;
}

/* send_message_rich carries its options; a bad quote is refused first. */
static void test_send_message_rich(void) {
  uint64_t alice, bob;
  static char events[16384];
  connected_pair(&alice, &bob, events, sizeof events);

  /* Every option absent but the reply quote, whose sender is malformed. */
  Enc bad = {0};
  put_u8(&bad, 0);
  put_u8(&bad, 0);
  put_u8(&bad, 0);
  /* The quote is the fourth option, after three absent ones. Its flag of 1 is followed by the
     sender, empty and therefore refused, and the quoted text. */
  put_u8(&bad, 1);
  put_str(&bad, "");
  put_str(&bad, "quoted");
  put_u8(&bad, 0);
  put_u8(&bad, 0);
  put_u8(&bad, 0);
  put_u8(&bad, 0);
  put_u8(&bad, 0);
  put_u8(&bad, 0);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_send_message_rich(clone_of(alice), text("bob"), text("hi"),
                                                                  done(&bad), &s);
  char got[512];
  error_text(&s, got, sizeof got);
  CHECK(strcmp(got, "Invalid argument: Invalid reply_context.sender: Invalid user ID: User ID cannot be empty") == 0,
        "bad quote: \"%s\"", got);

  /* High priority with a media description. */
  Enc ok = {0};
  /* Same order as above: the priority is present this time, two absent options follow, then the
     quote's flag, now 0, and then the media description's flag. */
  put_u8(&ok, 1);
  put_u32(&ok, 3); /* High */
  put_u8(&ok, 0);
  put_u8(&ok, 0);
  put_u8(&ok, 0);
  put_u8(&ok, 1);
  put_str(&ok, "image/png");
  put_str(&ok, "cat.png");
  put_u64(&ok, 1234);
  for (int i = 0; i < 13; ++i) put_u8(&ok, 0);
  put_u8(&ok, 0);
  put_u8(&ok, 0);
  s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message_rich(
      clone_of(alice), text("bob"), text("look"), done(&ok), &s);
  CHECK(s.code == 0 && id.len == 36, "send_message_rich (code %d)", (int)s.code);
  if (s.code == 0) release(id);
  /* The refused send above must have queued nothing, or its frame would come out here ahead of
     this one and fail the priority check. */
  Frame f = pull_internet(alice);
  CHECK(f.present, "the rich frame");
  if (f.present) {
    /* The rich extras travel only inside a sealed message, never in a plaintext frame. */
    CHECK(holds(f.data, f.len, "\"priority\":\"high\"") && !holds(f.data, f.len, "cat.png"),
          "the plaintext frame carries the priority and no extras");
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(bob), text("alice"),
                                                                             bytes_value(f.data, f.len), &s);
    drain_events(bob, events, sizeof events);
    CHECK(strstr(events, "\"type\":\"message_received\"") != NULL && strstr(events, "\"content\":\"look\"") != NULL,
          "bob received it: %s", events);
    free(f.data);
  }
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(alice, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(bob, &s);
}

/* Each test creates and frees its own handles, so no handle is carried from one to the next. The
   exit status is 0 only when no check failed, which is what a test runner reads. */
int main(void) {
  test_refusals();
  test_internet_send_and_feed();
  test_ble_peers();
  test_link_round_trips();
  test_unsigned_read_receipt();
  test_connection_request_methods();
  test_send_message_rich();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
