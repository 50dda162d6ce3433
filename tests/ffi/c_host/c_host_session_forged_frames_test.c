/* Only the peer itself can end its session, and frames in its name reach
 * the host bounded, through the public header on the test clock. Alice and
 * Bob, sealed over file stores on Wi-Fi Direct, hold a confirmed session.
 * A third party who knows their two addresses feeds each of them, every
 * 45 s, a frame in the other's name: to Alice, who restarts every two hours,
 * with hop count 1 (as if relayed, so no link vouches for the sender); to
 * Bob, who runs all day, with hop count 0 (on the named peer's own link).
 * Meanwhile they write to each other every hour. One row a kind of frame:
 * - a sealed message of their session (the group id made of the two
 *   addresses, epoch 1, random bytes where the ciphertext goes), for a day;
 * - a sealed message naming another group, for three hours;
 * - a file chunk sealed in their session with random bytes, and one naming
 *   another group, for three hours each;
 * - a sealed message in the name of Carol, with whom neither holds a
 *   session, relayed to both, for three hours: held for her session, it is
 *   dropped a minute later.
 * No row starts the pair again, every message is read once, and each host
 * hears of the frames bounded: the row's notice (a failure to open or a
 * drop from the queue, or a security warning of the other group) once a
 * sender each quarter of an hour at most, the first at once, with the count
 * of the frames it tells of, never one a frame, and nothing else.
 *
 * Last, a pair that really holds two sessions (both Welcomes lost, each
 * side confirmed by the test hook) still starts again on the peer's word,
 * with and without a restart, and then delivers both ways. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_address_order.h"
#include "c_host_check.h"
#include "c_host_clock_devices.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_sync_nodes.h"
#include "c_host_watch.h"
#include "test_hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { FORGED_NAME = 64, FORGED_MESSAGES = 64 };
enum {
  FORGED_STEP_MS = 45000,
  FORGED_DAY_MS = 86400000,
  FORGED_SHORT_MS = 10800000,
  FORGED_NOTICE_MS = 900000,
  FORGED_HOUR_MS = 3600000,
  FORGED_RESTART_MS = 7200000,
  FORGED_SETTLE_MS = 1800000
};

/* Alice (0) and Bob (1), their accounts and what their hosts were told. */
static Node party[2];
static char account[2][FORGED_NAME];
static Events told[2];
static char forged_root[256];
static int forged_row;
/* While set, the link loses every Welcome. */
static int losing_welcomes;
static uint64_t forged_serial;
static uint64_t forged_random = 0x9E3779B97F4A7C15ull;

/* The messages each side sent, by their text. */
static char sent_text[2][FORGED_MESSAGES][FORGED_NAME];
static int sent_count[2];

static void open_party(int i) {
  party[i].h = open_on_test_clock(sealed_link_config(account[i], HOST_LINK_WIFI_DIRECT, 1, 0), forged_root,
                                  account[i], (uint8_t)(0x61 + i), HOST_LINK_WIFI_DIRECT, party[i].name,
                                  sizeof party[i].name);
}

static void restart_party(int i) {
  close_device_handle(party[i].h);
  char name[FORGED_NAME];
  memcpy(name, party[i].name, sizeof name);
  open_party(i);
  CHECK(strcmp(name, party[i].name) == 0, "%s keeps its address across the restart", account[i]);
  link_up(&party[0], &party[1]);
}

static void feed_party(int to, const char *link_peer, const uint8_t *frame, size_t len) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(clone_of(party[to].h), text(link_peer),
                                                                             bytes_value(frame, len), &s);
  if (s.code != 0) release(s.error_buf);
}

static int welcome_lost(const uint8_t *frame, size_t len) {
  return losing_welcomes && holds_bytes(frame, len, "__MLS_WELCOME__");
}

/* Every queued frame reaches the other side (no Welcome while they are
 * lost), both tick, and their events are collected. */
static void forged_round(void) {
  shuttle(party, 2);
  for (int i = 0; i < 2; ++i) collect_into(party[i].h, &told[i]);
}

static uint8_t forged_byte(void) {
  forged_random ^= forged_random << 13;
  forged_random ^= forged_random >> 7;
  forged_random ^= forged_random << 17;
  return (uint8_t)forged_random;
}

/* What a row forges in the other's name. */
typedef enum {
  FORGED_MESSAGE,
  FORGED_MESSAGE_OTHER_GROUP,
  FORGED_CHUNK,
  FORGED_CHUNK_OTHER_GROUP,
  /* In the name of Carol, with whom neither holds a session. */
  FORGED_QUEUED_MESSAGE
} ForgedKind;

/* The address of Carol, a third device, made once and closed. */
static char carol[FORGED_NAME];

static const char *forged_kind_name(ForgedKind kind) {
  switch (kind) {
    case FORGED_MESSAGE: return "sealed message";
    case FORGED_MESSAGE_OTHER_GROUP: return "message of another group";
    case FORGED_CHUNK: return "file chunk";
    case FORGED_CHUNK_OTHER_GROUP: return "chunk of another group";
    case FORGED_QUEUED_MESSAGE: return "message held for Carol";
  }
  return "?";
}

/* The line of the event a host hears of the row's frames by. */
static const char *forged_notice(ForgedKind kind) {
  switch (kind) {
    case FORGED_MESSAGE_OTHER_GROUP: return "\"reason_code\":\"SESSION_SENDER_GROUP_MISMATCH\"";
    case FORGED_CHUNK_OTHER_GROUP: return "\"reason_code\":\"MEDIA_SENDER_GROUP_MISMATCH\"";
    case FORGED_QUEUED_MESSAGE: return "\"code\":\"PENDING_QUEUE_DROPPED\"";
    default: return "\"type\":\"message_decryption_failed\"";
  }
}

/* The session's group id of `claimed` and `to`, or another group. */
static void forged_group(const char *claimed, int to, int other, char *out, size_t cap) {
  const int claimed_first = address_below(claimed, party[to].name);
  if (other)
    snprintf(out, cap, "forged-group");
  else
    snprintf(out, cap, "session:%s:%s", claimed_first ? claimed : party[to].name,
             claimed_first ? party[to].name : claimed);
}

/* Appends `n` little-endian bytes of `v` as JSON array elements. */
static size_t put_le_numbers(char *out, size_t cap, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) at += (size_t)snprintf(out + at, cap - at, ",%u", (unsigned)((v >> (8 * i)) & 0xFF));
  return at;
}

static size_t put_text_numbers(char *out, size_t cap, size_t at, const char *t) {
  const size_t len = strlen(t);
  at = put_le_numbers(out, cap, at, len, 4);
  for (size_t i = 0; i < len; ++i) at += (size_t)snprintf(out + at, cap - at, ",%u", (unsigned char)t[i]);
  return at;
}

/* A chunk's binary content: "ML", version 1, then the sealed envelope of
 * the group, the sender, an application message at epoch 1 and random
 * ciphertext, as JSON array elements. */
static void forged_chunk_body(const char *claimed, const char *group, long long now, char *out, size_t cap) {
  size_t at = (size_t)snprintf(out, cap, "77,76,1");
  at = put_text_numbers(out, cap, at, group);
  at = put_text_numbers(out, cap, at, claimed);
  at += (size_t)snprintf(out + at, cap - at, ",0");
  at = put_le_numbers(out, cap, at, 1, 8);
  at = put_le_numbers(out, cap, at, (uint64_t)now, 8);
  at = put_le_numbers(out, cap, at, 48, 4);
  for (int i = 0; i < 48; ++i) at += (size_t)snprintf(out + at, cap - at, ",%u", forged_byte());
}

/* A frame of the row's kind to `to`, carried by `from` and in its name, or
 * Carol's: what looks like a message or a file chunk of their session at
 * epoch 1, random bytes where the ciphertext goes. */
static void feed_forged(int from, int to, int hop_count, ForgedKind kind) {
  static char frame[16384];
  static char body[4096];
  const char *claimed = kind == FORGED_QUEUED_MESSAGE ? carol : party[from].name;
  char group[3 * FORGED_NAME];
  forged_group(claimed, to, kind == FORGED_MESSAGE_OTHER_GROUP || kind == FORGED_CHUNK_OTHER_GROUP, group,
               sizeof group);
  const long long now = (long long)kestrane_test_clock_now_ms();
  char head[512];
  snprintf(head, sizeof head,
           "{\"id\":\"0f0f0f0f-0000-4000-8000-%012llx\",\"sender\":\"%s\",\"recipient\":\"%s\","
           "\"app_id\":\"com.example.chat\",\"priority\":\"medium\",\"ttl\":8,\"hop_count\":%d,\"timestamp\":%lld",
           (unsigned long long)++forged_serial, claimed, party[to].name, hop_count, now);
  int len;
  if (kind == FORGED_CHUNK || kind == FORGED_CHUNK_OTHER_GROUP) {
    forged_chunk_body(claimed, group, now, body, sizeof body);
    len = snprintf(frame, sizeof frame,
                   "%s,\"content_type\":\"file_chunk\",\"content\":\"\",\"binary_content\":[%s],\"metadata\":{},"
                   "\"requires_ack\":true}",
                   head, body);
  } else {
    size_t at = 0;
    for (int i = 0; i < 48; ++i) at += (size_t)snprintf(body + at, sizeof body - at, "%s%u", i ? "," : "", forged_byte());
    len = snprintf(frame, sizeof frame,
                   "%s,\"content\":\"__MLS_ENC__{\\\"group_id\\\":\\\"%s\\\",\\\"message_type\\\":\\\"Application\\\","
                   "\\\"epoch\\\":1,\\\"ciphertext\\\":[%s],\\\"sender_id\\\":\\\"%s\\\",\\\"timestamp_ms\\\":%lld}\","
                   "\"metadata\":{},\"requires_ack\":true}",
                   head, group, body, claimed, now);
  }
  feed_party(to, party[from].name, (const uint8_t *)frame, (size_t)len);
}

static void forged_send(int from, int k) {
  char id[FORGED_NAME];
  if (sent_count[from] == FORGED_MESSAGES) return;
  char *content = sent_text[from][sent_count[from]];
  if (snprintf(content, FORGED_NAME, "row %d, message %d from %s", forged_row, k, from == 0 ? "alice" : "bob") >=
      FORGED_NAME)
    return;
  CHECK(send_text(party[from].h, party[1 - from].name, content, strlen(content), id, sizeof id), "%s sends: %s",
        account[from], id);
  ++sent_count[from];
}

/* How often `to`'s host was handed `from`'s message `content`. */
static int forged_received(int from, const char *content) {
  char want[512];
  if (snprintf(want, sizeof want, "\"sender\":\"%s\",\"recipient\":\"%s\",\"content\":\"%s\"", party[from].name,
               party[1 - from].name, content) >= (int)sizeof want)
    return 0;
  return count_of(told[1 - from].text, want);
}

static int all_read(void) {
  for (int from = 0; from < 2; ++from)
    for (int k = 0; k < sent_count[from]; ++k)
      if (forged_received(from, sent_text[from][k]) == 0) return 0;
  return 1;
}

static int restarts_of(int i) { return count_of(told[i].text, "\"reason_code\":\"SESSION_REKEY_TRIGGERED\""); }
/* How often `i`'s host heard the notice on `line`. */
static int notices_of(int i, const char *line) { return count_of(told[i].text, line); }

/* What `i`'s host heard of frames that failed: failures to open and security warnings. */
static int failure_events_of(int i) {
  return count_of(told[i].text, "\"type\":\"message_decryption_failed\"") +
         count_of(told[i].text, "\"type\":\"security_warning\"");
}

/* The frames the notices on `line` of `i` stand for: the sum of their counts. */
static long failures_told(int i, const char *line) {
  long sum = 0;
  const char *t = told[i].text;
  for (const char *at = t ? strstr(t, line) : NULL; at; at = strstr(at + 1, line)) {
    const char *start = at;
    while (start > t && start[-1] != '\n') --start;
    const char *count = strstr(start, "\"count\":");
    const char *line_end = strchr(at, '\n');
    if (count && (!line_end || count < line_end)) sum += strtol(count + strlen("\"count\":"), NULL, 10);
  }
  return sum;
}

static void run_for(int64_t ms, int64_t step_ms) {
  for (int64_t t = 0; t < ms; t += step_ms) {
    forged_round();
    kestrane_test_clock_advance_ms(step_ms);
  }
}

static int run_until(int (*done)(void), int64_t step_ms, int64_t limit_ms) {
  for (int64_t t = 0; t <= limit_ms; t += step_ms) {
    forged_round();
    if (done()) return 1;
    kestrane_test_clock_advance_ms(step_ms);
  }
  return done();
}

static int both_confirmed(void) {
  return readiness(party[0].h, party[1].name) == SESSION_CONFIRMED &&
         readiness(party[1].h, party[0].name) == SESSION_CONFIRMED;
}

/* Two fresh parties for the next row, linked. */
static void fresh_parties(void) {
  ++forged_row;
  for (int i = 0; i < 2; ++i) {
    free(told[i].text);
    memset(&told[i], 0, sizeof told[i]);
    snprintf(account[i], sizeof account[i], "row%d-%s", forged_row, i == 0 ? "alice" : "bob");
    open_party(i);
    sent_count[i] = 0;
  }
  link_up(&party[0], &party[1]);
}

/* A fresh pair for the row, its session confirmed both ways. */
static void open_pair(void) {
  fresh_parties();
  run_for(3000, 100);
  forged_send(1, 0);
  CHECK(run_until(both_confirmed, 100, 120000) && run_until(all_read, 100, 60000),
        "row %d: the session is confirmed and Bob's first message read", forged_row);
}

static void close_pair(void) {
  for (int i = 0; i < 2; ++i) close_device_handle(party[i].h);
}

/* What is forged, for how long, the hop count of the frames forged to
 * each side, and whether each restarts every two hours. */
typedef struct {
  ForgedKind kind;
  int64_t run_ms;
  int hop_count[2];
  int restarts[2];
} ForgedRow;

static void run_forged_row(const ForgedRow *row) {
  open_pair();
  const char *line = forged_notice(row->kind);
  const int restarts_before[2] = {restarts_of(0), restarts_of(1)};
  const int events_before[2] = {failure_events_of(0), failure_events_of(1)};
  int k = 1, forged = 0, first[2] = {0, 0};
  for (int64_t t = 0; t < row->run_ms; t += FORGED_STEP_MS) {
    if (t % FORGED_HOUR_MS < FORGED_STEP_MS) {
      forged_send(0, k);
      forged_send(1, k);
      ++k;
      for (int i = 0; i < 2; ++i)
        if (row->restarts[i] && t > 0 && t % FORGED_RESTART_MS < FORGED_STEP_MS) restart_party(i);
    }
    feed_forged(1, 0, row->hop_count[0], row->kind);
    feed_forged(0, 1, row->hop_count[1], row->kind);
    ++forged;
    forged_round();
    /* A message held for its session is told of once it is dropped, a minute on. */
    if (t == 2 * FORGED_STEP_MS)
      for (int i = 0; i < 2; ++i) first[i] = notices_of(i, line);
    kestrane_test_clock_advance_ms(FORGED_STEP_MS);
  }
  const int read = run_until(all_read, 1000, FORGED_SETTLE_MS);
  /* The last quarter of an hour's notices are told once it is over. */
  run_for(FORGED_NOTICE_MS, 60000);
  int notices[2], restarts[2], others[2];
  for (int i = 0; i < 2; ++i) {
    notices[i] = notices_of(i, line);
    others[i] = failure_events_of(i) - events_before[i] - notices[i];
    restarts[i] = restarts_of(i) - restarts_before[i];
  }
  printf("%-24s hop counts %d/%d, restarts %d/%d: %d forged frames each way, starts again %d/%d, notices %d/%d "
         "(counting %ld/%ld), other failure events %d/%d, all %d messages read: %s\n",
         forged_kind_name(row->kind), row->hop_count[0], row->hop_count[1], row->restarts[0], row->restarts[1], forged,
         restarts[0], restarts[1], notices[0], notices[1], failures_told(0, line), failures_told(1, line), others[0],
         others[1], sent_count[0] + sent_count[1], read ? "yes" : "NO");
  for (int i = 0; i < 2; ++i) {
    CHECK(restarts[i] == 0, "row %d (%s, hop count %d%s): %s started the pair again %d times on frames in %s's name",
          forged_row, forged_kind_name(row->kind), row->hop_count[i], row->restarts[i] ? ", restarts" : "",
          account[i], restarts[i], account[1 - i]);
    CHECK(first[i] == 1, "row %d: %s's host heard of the first frames at once (%d notices)", forged_row, account[i],
          first[i]);
    CHECK(others[i] == 0, "row %d: %s's host heard %d other failure events", forged_row, account[i], others[i]);
    /* A notice a peer each quarter of an hour at most, and one more after each restart. */
    const int bound = (int)(row->run_ms / FORGED_NOTICE_MS) + 2 + (row->restarts[i] ? (int)(row->run_ms / FORGED_RESTART_MS) : 0);
    CHECK(notices[i] <= bound, "row %d (%s): %s's host heard %d notices (at most %d)", forged_row,
          forged_kind_name(row->kind), account[i], notices[i], bound);
    CHECK(failures_told(i, line) <= forged && failures_told(i, line) >= forged / 2,
          "row %d (%s): the notices of %s count %ld frames of %d", forged_row, forged_kind_name(row->kind), account[i],
          failures_told(i, line), forged);
    /* Frames that name another group, or chunks, each fail one way: a side
     * that ran throughout is told of every one. */
    if (!row->restarts[i] && row->kind != FORGED_MESSAGE)
      CHECK(failures_told(i, line) == forged, "row %d (%s): %s's host was told of all %d frames (%ld)", forged_row,
            forged_kind_name(row->kind), account[i], forged, failures_told(i, line));
  }
  CHECK(read, "row %d: every message is read", forged_row);
  for (int from = 0; from < 2; ++from)
    for (int m = 0; m < sent_count[from]; ++m)
      CHECK(forged_received(from, sent_text[from][m]) <= 1, "row %d: \"%s\" is read once", forged_row,
            sent_text[from][m]);
  CHECK(both_confirmed(), "row %d: the session is still confirmed both ways", forged_row);
  close_pair();
}

/* A pair that holds two sessions: both Welcomes lost, then each side
 * confirmed by the hook. Its messages do not open until it starts again. */
static void run_two_sessions(int restart) {
  fresh_parties();
  losing_welcomes = 1;
  KestraneCallStatus s = fresh_status();
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(
      clone_of(party[0].h), text(party[1].name), priority(KESTRANE_PRESENCE_STATUS_ONLINE), &s));
  run_for(5000, 1000);
  s = fresh_status();
  KestraneByteBuffer welcome = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      clone_of(party[0].h), text(party[1].name), &s);
  CHECK(s.code == 0, "row %d: establish_secure_session", forged_row);
  if (s.code == 0) release(welcome);
  run_for(60000, 1000);
  losing_welcomes = 0;
  for (int i = 0; i < 2; ++i)
    CHECK(kestrane_test_confirm_session(party[i].h, party[1 - i].name) == 0, "row %d: %s's session confirmed by the hook",
          forged_row, account[i]);
  if (restart) {
    restart_party(0);
    restart_party(1);
  }
  forged_send(0, 1);
  forged_send(1, 1);
  int64_t took = 0;
  for (; took <= FORGED_SETTLE_MS && !all_read(); took += 1000) {
    forged_round();
    kestrane_test_clock_advance_ms(1000);
  }
  const int restarts = restarts_of(0) + restarts_of(1);
  printf("two sessions %-7s: both read %-3s after %lld s, %d start(s) again\n", restart ? "restart" : "-",
         all_read() ? "yes" : "NO", (long long)(took / 1000), restarts);
  CHECK(all_read(), "row %d (two sessions%s): both messages are read", forged_row, restart ? ", restarted" : "");
  CHECK(restarts >= 1 && restarts <= 2, "row %d: the pair started again once from each side at most (%d)", forged_row,
        restarts);
  CHECK(both_confirmed(), "row %d: both confirm the new session", forged_row);
  close_pair();
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 98);
  shuttle_drops = welcome_lost;
  CHECK(make_store_root(forged_root, sizeof forged_root, "forged-frames"), "mkdtemp");
  const uint64_t third = open_on_test_clock(sealed_link_config("carol", HOST_LINK_WIFI_DIRECT, 1, 0), forged_root,
                                            "carol", 0x63, HOST_LINK_WIFI_DIRECT, carol, sizeof carol);
  close_device_handle(third);
  /* Alice, restarting, hears frames as relayed; Bob, running all day, on his link. */
  const ForgedRow rows[] = {
      {FORGED_MESSAGE, FORGED_DAY_MS, {1, 0}, {1, 0}},
      {FORGED_MESSAGE_OTHER_GROUP, FORGED_SHORT_MS, {1, 0}, {1, 0}},
      {FORGED_CHUNK, FORGED_SHORT_MS, {1, 0}, {1, 0}},
      {FORGED_CHUNK_OTHER_GROUP, FORGED_SHORT_MS, {1, 0}, {1, 0}},
      {FORGED_QUEUED_MESSAGE, FORGED_SHORT_MS, {1, 1}, {1, 0}},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) run_forged_row(&rows[i]);
  for (int restart = 0; restart < 2; ++restart) run_two_sessions(restart);
  for (int i = 0; i < 2; ++i) free(told[i].text);
  return end_of_run(forged_root, NULL);
}
