/* Group delivery through the Internet relay, three handles and the public
 * header alone. The host plays the relay: it acknowledges each group
 * registration with a __GROUP_CREATED__ notice, fans a group broadcast out
 * as __GROUP_MSG__ to the members it chooses to reach, and hands the sender
 * a delivery report naming those it reached. A registered group's message
 * goes out once; the member the relay missed gets its copy from the sender;
 * plaintext in a member's name is never shown, and its host hears of a
 * flood of it once; a group the relay dropped goes back to per-member
 * copies. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The SYNC_ values are compared with the 32-bit number that sync_state reads out of the library's
   answer, so they must match the library's own numbering. */
enum { MEMBERS = 3, SYNC_REGISTERED = 1, SYNC_PENDING = 2, SYNC_NOT_REGISTERED = 3 };

/* One participant. The handle stays owned here until main frees it, and each method call is given
   a clone_of it. The address doubles as the routing key for member_of, and the name serves only
   check messages once the handle is open. */
typedef struct {
  uint64_t handle;
  char addr[128];
  const char *name;
} Member;

/* Index 0 is alice, who creates the group and does the sending; 1 is bob and 2 is carol.
   relay_reaches uses the same indexes. */
static Member members[MEMBERS];

/* What the fake relay does with a broadcast: the members it delivers to. */
static int relay_reaches[MEMBERS];
/* While this is 0, fake_relay counts a registration but sends no notice, which lets main observe
   the pending state. */
static int relay_acks_registrations = 1;
/* Runs over the whole test, so a check compares it with a value saved before the send. */
static int broadcasts_seen = 0;
static int registrations_seen = 0;

static KestraneByteBuffer relay_config(const char *user, int key_exchange) {
  Enc e = {0};
  ConfigFields c = {0};
  c.ble = c.wifi_direct = c.internet = c.reticulum = 1;
  c.encryption = 1;
  c.key_exchange = (uint8_t)key_exchange;
  c.require_encryption = 1;
  c.switches[0] = 1; /* group relay registration */
  c.switches[1] = 1; /* group relay delivery */
  put_config_fields(&e, user, &c);
  put_config_tail(&e, 0);
  return done(&e);
}

static uint64_t open_member(const char *user, const char *root, int key_exchange) {
  return open_mls_member(relay_config(user, key_exchange), user, root, 0x5B);
}

/* Exact match over the table. The -1 for an unknown address matters to route_from, which then
   delivers the frame to nobody. */
static int member_of(const char *addr) {
  for (int i = 0; i < MEMBERS; ++i)
    if (strcmp(members[i].addr, addr) == 0) return i;
  return -1;
}

/* Milliseconds since the epoch, for a frame's timestamp: 1700000000 s and 250000000 ns give
   1700000000250. The type matches the %llu in relay_notice. */
static unsigned long long wall_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (unsigned long long)ts.tv_sec * 1000ull + (unsigned long long)ts.tv_nsec / 1000000ull;
}

/* A frame from the relay itself: unsigned, with no link peer. `content` must
 * need no JSON escaping beyond its quotes, which are escaped here. */
static void relay_notice(int to, const char *content) {
  /* Static, so each notice gets its own id. The first is 7e1a0001-0000-4000-8000-000000000001; the
     leading group wraps after 65535, but the last one carries the whole counter. */
  static unsigned counter = 0;
  char id[64];
  ++counter;
  snprintf(id, sizeof id, "7e1a%04x-0000-4000-8000-%012x", counter & 0xffffu, counter);
  size_t cap = strlen(content) * 2 + 512;
  /* Worst case is a backslash before every character, hence twice the length plus the terminator. */
  char *escaped = (char *)malloc(strlen(content) * 2 + 1);
  size_t k = 0;
  for (const char *p = content; *p; ++p) {
    /* The notice is JSON carried inside a JSON string, so {"a":1} has to become {\"a\":1} or the
       outer frame would end at its first inner quote. */
    if (*p == '"' || *p == '\\') escaped[k++] = '\\';
    escaped[k++] = *p;
  }
  escaped[k] = '\0';
  char *frame = (char *)malloc(cap + k);
  /* The return value is the frame's length without the terminator, and exactly that many bytes are
     handed over below. */
  int n = snprintf(frame, cap + k,
                   "{\"id\":\"%s\",\"sender\":\"relay\",\"recipient\":\"%s\",\"app_id\":\"com.example.chat\","
                   "\"priority\":\"medium\",\"ttl\":8,\"hop_count\":0,\"timestamp\":%llu,\"content\":\"%s\","
                   "\"requires_ack\":false}",
                   id, members[to].addr, wall_ms(), escaped);
  KestraneCallStatus s = fresh_status();
  /* Hands the frame straight to the recipient's handle, bypassing the queues route_from drains. A
     caller can therefore check the effect at once, without settle. */
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(members[to].handle), text(""),
                                                                          bytes_value((const uint8_t *)frame, (size_t)n),
                                                                          &s);
  CHECK(s.code == 0, "relay notice to %s", members[to].name);
  free(frame);
  free(escaped);
}

/* The relay's side of one group-relay request from `from`. */
static void fake_relay(int from, const char *kind, const char *payload) {
  char group_id[256];
  /* Checked before the kind is looked at, so it holds for every request that reaches the relay. */
  CHECK(json_string_member(payload, "group_id", group_id, sizeof group_id), "a relay request names its group");
  if (strcmp(kind, "group_relay_register") == 0) {
    /* Counted before the acknowledgement switch is tested, so unanswered registrations count too. */
    ++registrations_seen;
    /* Encryption is required: the relay learns the roster it fans out to, not the group's name. */
    CHECK(strstr(payload, "\"members\":[\"") != NULL, "a registration names the members: %s", payload);
    /* "trip" is the name main gives the group and must change with it. The search covers the whole
       payload, so the word may not turn up in any other field either. */
    CHECK(strstr(payload, "group_name") == NULL && strstr(payload, "trip") == NULL,
          "a registration keeps the group's name from the relay: %s", payload);
    if (!relay_acks_registrations) return;
    char notice[512];
    /* The notice carries a made-up name, since the relay was never told the real one. */
    snprintf(notice, sizeof notice, "__GROUP_CREATED__{\"group_id\":\"%s\",\"name\":\"relayed\"}", group_id);
    relay_notice(from, notice);
    return;
  }
  /* Any other kind of request is dropped without an answer and without being counted. */
  if (strcmp(kind, "group_relay_broadcast") != 0) return;
  ++broadcasts_seen;
  char message_id[64], ciphertext[8192];
  CHECK(json_string_member(payload, "message_id", message_id, sizeof message_id), "a broadcast carries its id");
  CHECK(json_string_member(payload, "ciphertext", ciphertext, sizeof ciphertext), "a broadcast carries its ciphertext");
  /* Becomes the body of a JSON array. Two 44-character addresses with quotes and a comma take 93
     bytes, well within the buffer; a much larger MEMBERS would need more room. */
  char delivered[1024] = "";
  for (int i = 0; i < MEMBERS; ++i) {
    /* The sender never gets its own broadcast back, and a member switched off in relay_reaches is
       left out of both the fan-out and the report. */
    if (i == from || !relay_reaches[i]) continue;
    /* The spare 1024 bytes cover the fixed text plus the group id, address and message id, whose
       buffers total under 450 bytes. sprintf has no bound of its own, so this margin must grow
       with them. */
    char *notice = (char *)malloc(strlen(ciphertext) + 1024);
    sprintf(notice,
            "__GROUP_MSG__{\"group_id\":\"%s\",\"sender\":\"%s\",\"content\":\"%s\",\"timestamp\":\"t\","
            "\"message_id\":\"%s\"}",
            group_id, members[from].addr, ciphertext, message_id);
    relay_notice(i, notice);
    free(notice);
    if (delivered[0]) strcat(delivered, ",");
    strcat(delivered, "\"");
    strcat(delivered, members[i].addr);
    strcat(delivered, "\"");
  }
  char report[2048];
  /* With only bob reached, delivered holds just his address; carol's absence from it is what tells
     the sender to send her a copy. If nobody was reached the report still goes out, with an empty
     list. */
  snprintf(report, sizeof report, "{\"group_id\":\"%s\",\"message_id\":\"%s\",\"delivered\":[%s],\"pushed\":[]}",
           group_id, message_id, delivered);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_group_report_received(clone_of(members[from].handle),
                                                                               text(report), &s);
  CHECK(s.code == 0, "the delivery report is taken");
}

/* Moves every frame queued at `from`: relay requests to the fake relay, the
 * rest to their recipient. The frames moved. */
static int route_from(int from) {
  int moved = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b =
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(clone_of(members[from].handle), &s);
    /* The first byte is the tag of an optional value: 1 means a frame follows, anything else that
       the queue is empty. A failed call ends the loop too, and its buffer is not released. */
    if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
      if (s.code == 0) release(b);
      return moved;
    }
    char id[128], to[128];
    /* The fields must be read in order: id, recipient, length-prefixed data, optional reply id,
       optional kind, and inside that an optional payload. Each step moves p past what it read. */
    const uint8_t *p = read_text(b.data + 1, id, sizeof id);
    p = read_text(p, to, sizeof to);
    size_t n = read_u32(p);
    const uint8_t *data = p + 4;
    p = data + n;
    /* The tag byte is always consumed; the value only when present. A tag of 1, a length of 3 and
       three bytes move p on by 8. */
    if (*p++ == 1) p += 4 + read_u32(p); /* reply_to_msg */
    char kind[64] = "";
    char *payload = NULL;
    if (*p++ == 1) {
      p = read_text(p, kind, sizeof kind);
      if (*p++ == 1) {
        size_t len = read_u32(p);
        /* The bytes in the buffer have no terminator, and fake_relay searches the payload as a C
           string, so it needs its own copy with one more byte. */
        payload = (char *)malloc(len + 1);
        memcpy(payload, p + 4, len);
        payload[len] = '\0';
      }
    }
    s = fresh_status();
    /* Every dequeued frame is confirmed by its id, relay request or not, before it is passed on. */
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(members[from].handle), text(id), &s);
    if (kind[0] && payload) {
      fake_relay(from, kind, payload);
    } else {
      /* A frame without both a kind and a payload is ordinary member traffic. One for an unknown
         address is dropped, yet still counts as moved. */
      const int target = member_of(to);
      if (target >= 0) {
        s = fresh_status();
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(
            clone_of(members[target].handle), text(members[from].addr), bytes_value(data, n), &s);
        CHECK(s.code == 0, "internet_message_received at %s", members[target].name);
      }
    }
    free(payload);
    /* data points into this buffer, so it may only be released after the delivery above. */
    release(b);
    ++moved;
  }
}

/* Runs the handles until a whole round moves nothing. One quiet member is not enough: a frame from
   carol to alice arrives after alice's turn, so her answer leaves in the next round. The limit of
   16 rounds keeps endless traffic from hanging the test, and reaching it is not reported. */
static void settle(void) {
  for (int round = 0; round < 16; ++round) {
    int moved = 0;
    for (int i = 0; i < MEMBERS; ++i) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(members[i].handle), &s);
      moved += route_from(i);
    }
    if (moved == 0) return;
  }
}

static uint32_t sync_state(int m, const char *group_id) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_group_relay_sync_state(
      clone_of(members[m].handle), text(group_id), &s);
  CHECK(s.code == 0 && b.len == 4, "group_relay_sync_state");
  uint32_t v = read_u32(b.data);
  release(b);
  return v;
}

/* How many message ids a group send answered with; -1 when it failed. */
static int sent_ids(KestraneByteBuffer ids, KestraneCallStatus *s, const char *what) {
  char err[512];
  error_text(s, err, sizeof err);
  CHECK(s->code == 0, "%s: %s", what, err);
  /* On failure the returned buffer is neither read nor released. */
  if (s->code != 0) return -1;
  /* The list starts with its element count, which is all the callers need. */
  int n = (int)read_u32(ids.data);
  release(ids);
  return n;
}

/* A group message, a reply when `reply_to` is not NULL. */
static int send_group(int m, const char *group_id, const char *content, const char *reply_to) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_send_group_message(
      clone_of(members[m].handle), text(group_id), text(content), absent(),
      reply_to ? present_str(reply_to) : absent(), &s);
  return sent_ids(ids, &s, "send_group_message");
}

/* Takes the original message as JSON, so the test can forward one that never travelled between the
   members. */
static int forward_to_group(int m, const char *group_id, const char *message_json) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer ids = hostbind_kestrane_hostbind_fn_method_kestrane_forward_message_to_group(
      clone_of(members[m].handle), text(message_json), text(group_id), absent(), &s);
  return sent_ids(ids, &s, "forward_message_to_group");
}

static void key_package_exchange(int creator, int peer) {
  KestraneCallStatus s = fresh_status();
  /* The length is passed explicitly because the bytes begin with zeros, which would end a C string
     at once. */
  KestraneByteBuffer pid = hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(members[creator].handle), text(members[peer].addr), raw("\0\0\0\1", 4), &s);
  CHECK(s.code == 0, "presence to %s", members[peer].name);
  if (s.code == 0) release(pid);
  settle();
}

/* Alice is always the inviter. Settling here lets one invitation's traffic finish before main
   starts the next. */
static void invite(const char *group_id, int who) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_invite_to_group(clone_of(members[0].handle), text(group_id),
                                                                text(members[who].addr), &s);
  char err[512];
  error_text(&s, err, sizeof err);
  CHECK(s.code == 0, "invite %s: %s", members[who].name, err);
  settle();
}

int main(void) {
  char root[] = "/tmp/kestrane_c_group_relay_XXXXXX";
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  const char *names[MEMBERS] = {"alice", "bob", "carol"};
  for (int i = 0; i < MEMBERS; ++i) {
    members[i].name = names[i];
    members[i].handle = open_member(names[i], root, i == 0 ? 0 : 1);
    address_of(members[i].handle, members[i].addr, sizeof members[i].addr);
    CHECK(strlen(members[i].addr) == 44, "%s has an address", names[i]);
  }
  const char *a = members[0].addr;
  static char events[131072];

  /* Creation registers the group: Pending until the relay answers. */
  relay_acks_registrations = 0;
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer created =
      hostbind_kestrane_hostbind_fn_method_kestrane_create_group(clone_of(members[0].handle), text("trip"), &s);
  CHECK(s.code == 0, "create_group");
  char gid[256];
  read_text(created.data, gid, sizeof gid);
  release(created);
  CHECK(sync_state(0, gid) == SYNC_PENDING, "a new group's registration awaits the relay");
  CHECK(sync_state(0, "group:nobody") == SYNC_NOT_REGISTERED, "an unknown group is not registered");
  settle();
  CHECK(registrations_seen >= 1, "the registration reached the relay");
  CHECK(sync_state(0, gid) == SYNC_PENDING, "unanswered, the registration stays pending");

  /* The host asks again and the relay answers this time. */
  relay_acks_registrations = 1;
  s = fresh_status();
  CHECK(hostbind_kestrane_hostbind_fn_method_kestrane_request_group_relay_registration(clone_of(members[0].handle),
                                                                                        text(gid), &s) == 1 &&
            s.code == 0,
        "request_group_relay_registration sends");
  settle();
  CHECK(sync_state(0, gid) == SYNC_REGISTERED, "the relay's answer registers the group");
  drain_events(members[0].handle, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"group_relay_sync_changed\"") && strstr(events, "\"reason\":\"registered\""),
        "group_relay_sync_changed(registered): %s", events);

  key_package_exchange(0, 1);
  key_package_exchange(0, 2);
  invite(gid, 1);
  invite(gid, 2);
  for (int i = 0; i < MEMBERS; ++i) drain_events(members[i].handle, events, sizeof events);

  /* The relay announces group delivery: one broadcast; it reaches bob only,
   * and its report makes alice send carol her copy. */
  const char *caps = "\0\0\0\1\0\0\0\x11group_delivery_v3";
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_relay_capabilities(clone_of(members[0].handle),
                                                                            raw(caps, 4 + 4 + 17), &s);
  CHECK(s.code == 0, "internet_relay_capabilities");
  relay_reaches[1] = 1;
  relay_reaches[2] = 0;
  const int before = broadcasts_seen;
  CHECK(send_group(0, gid, "over the relay", NULL) == 1, "a broadcast has one id");
  settle();
  CHECK(broadcasts_seen == before + 1, "one broadcast reached the relay");
  drain_events(members[1].handle, events, sizeof events);
  CHECK(received_from(events, "over the relay", a) == 1, "bob got the broadcast from alice once: %s", events);
  drain_events(members[2].handle, events, sizeof events);
  CHECK(received_from(events, "over the relay", a) == 1, "carol got her copy from alice once: %s", events);
  drain_events(members[0].handle, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"group_message_delivery_report\"") != NULL, "the report is told: %s", events);
  char reissued[256];
  snprintf(reissued, sizeof reissued, "\"missed_reissued\":[\"%s\"]", members[2].addr);
  CHECK(strstr(events, reissued) != NULL, "carol's copy was re-issued: %s", events);

  /* With encryption required a reply's and a forward's records travel sealed,
   * which the relay's own record of a group message cannot carry: they reach
   * every member all the same. */
  relay_reaches[1] = relay_reaches[2] = 1;
  const char *replied = "6f1c2a8e-4b7d-4e2a-9c1f-3d5e7a9b0c11";
  CHECK(send_group(0, gid, "a reply over the relay", replied) >= 1, "a reply is sent");
  char original[1024];
  snprintf(original, sizeof original,
           "{\"id\":\"0b7e4c1d-2f3a-4e5b-8c6d-7e8f9a0b1c2d\",\"sender\":\"%s\",\"recipient\":\"%s\","
           "\"app_id\":\"com.example.chat\",\"priority\":\"medium\",\"ttl\":8,\"hop_count\":0,"
           "\"timestamp\":1700000000000,\"content\":\"forwarded over the relay\"}",
           members[2].addr, a);
  CHECK(forward_to_group(0, gid, original) >= 1, "a forward is sent");
  settle();
  for (int i = 1; i < MEMBERS; ++i) {
    drain_events(members[i].handle, events, sizeof events);
    char want[256];
    snprintf(want, sizeof want, "\"reply_to_msg\":\"%s\"", replied);
    CHECK(received_from(events, "a reply over the relay", a) == 1 && strstr(events, want) != NULL,
          "%s sees what the reply answers: %s", members[i].name, events);
    snprintf(want, sizeof want, "\"original_sender\":\"%s\"", members[2].addr);
    CHECK(received_from(events, "forwarded over the relay", a) == 1 && strstr(events, want) != NULL,
          "%s sees whom the forward is from: %s", members[i].name, events);
  }
  drain_events(members[0].handle, events, sizeof events);

  /* A notice from the relay claiming bob's removal changes nothing. */
  char forged[512];
  snprintf(forged, sizeof forged, "__GROUP_MEMBER_REMOVED__{\"group_id\":\"%s\",\"user_id\":\"%s\",\"removed_by\":\"%s\"}",
           gid, members[1].addr, a);
  relay_notice(1, forged);
  s = fresh_status();
  KestraneByteBuffer info = hostbind_kestrane_hostbind_fn_method_kestrane_get_group_info(clone_of(members[1].handle),
                                                                                        text(gid), &s);
  CHECK(s.code == 0 && info.len > 0 && info.data[0] == 1, "bob still holds the group after a relay notice");
  release(info);

  /* Anyone can hand the relay plaintext in alice's name for the group, as
   * often as it likes: bob shows none of it, and his host hears of it once,
   * not once a frame (the rest are counted into a later warning). */
  drain_events(members[1].handle, events, sizeof events);
  enum { PLAINTEXT_FLOOD = 20 };
  for (int k = 0; k < PLAINTEXT_FLOOD; ++k) {
    char plain[512];
    snprintf(plain, sizeof plain,
             "__GROUP_MSG__{\"group_id\":\"%s\",\"sender\":\"%s\",\"content\":\"spoofed words %d\","
             "\"timestamp\":\"t\",\"message_id\":\"5b0c1d2e-3f4a-4b5c-8d6e-%012d\"}",
             gid, a, k, k);
    relay_notice(1, plain);
  }
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(members[1].handle), &s);
  drain_events(members[1].handle, events, sizeof events);
  char warned[256];
  snprintf(warned, sizeof warned, "\"peer_id\":\"%s\",\"reason_code\":\"PLAINTEXT_RECEIVE_REJECTED\"", a);
  CHECK(count_of(events, "\"type\":\"security_warning\"") == 1 && count_of(events, warned) == 1 &&
            strstr(events, "\"count\":1") != NULL,
        "bob's host heard of %d plaintext frames in alice's name once: %s", PLAINTEXT_FLOOD, events);
  CHECK(strstr(events, "spoofed words") == NULL, "no plaintext is shown under alice's name: %s", events);

  /* The relay drops the group: messages go per member again. */
  char error_notice[512];
  snprintf(error_notice, sizeof error_notice, "__GROUP_ERROR__{\"group_id\":\"%s\",\"reason\":\"Group not found\"}", gid);
  relay_notice(0, error_notice);
  CHECK(sync_state(0, gid) == SYNC_NOT_REGISTERED, "the relay's error unregisters the group");
  const int broadcasts = broadcasts_seen;
  CHECK(send_group(0, gid, "member by member", NULL) == 2, "an unregistered group sends one copy per member");
  settle();
  CHECK(broadcasts_seen == broadcasts, "no broadcast for an unregistered group");
  for (int i = 1; i < MEMBERS; ++i) {
    drain_events(members[i].handle, events, sizeof events);
    CHECK(received_from(events, "member by member", a) == 1, "%s got the per-member copy", members[i].name);
  }

  for (int i = 0; i < MEMBERS; ++i) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_free_kestrane(members[i].handle, &s);
  }
  char cmd[512];
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  CHECK(system(cmd) == 0, "cleanup");
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
