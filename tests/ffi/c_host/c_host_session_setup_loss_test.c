/* A one-to-one session comes back from any set-up frame the link took and
 * lost, through the public header on the test clock. Two sealed devices on
 * the Internet link, the host playing the relay: it confirms every frame it
 * pulls (the link took it) and, for a minute, loses the frames of one kind
 * of the set-up in one direction. The caller holds the peer's key package
 * and calls establish_secure_session; the peer, whose key exchange is on,
 * makes a session of its own from the caller's key package when the
 * caller's Welcome does not reach it first. In the crossed set-up the link
 * holds both Welcomes back until each side has made its session, so the
 * two cross. Then the link works, with or without both devices restarted
 * in between, and each sends the other a message: every row ends with both
 * read, and no device reports its session confirmed while what it sends is
 * never read. Each row runs in both orders of the two addresses, which the
 * tie-break between two sessions made at once goes by.
 *
 * Last, a pair that a library before this one confirmed on two different
 * sessions (as the test hook confirms them) starts again once its messages
 * have not opened for a while, with and without a restart, and then
 * delivers both ways. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_address_order.h"
#include "c_host_check.h"
#include "c_host_clock_devices.h"
#include "c_host_config.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"
#include "c_host_watch.h"
#include "test_hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { NAME = 64, HELD = 4 };
enum { LOSS_MS = 60000, STEP_MS = 1000, SETTLE_LIMIT_MS = 1200000 };

/* The set-up frames a row loses, by the marker their content opens with. */
enum Kind { KEY_PACKAGE, WELCOME, PROBE, ACK, KINDS };
static const char *const kind_marker[KINDS] = {"__MLS_KEY_PKG__", "__MLS_WELCOME__", "__MLS_CONFIRM_PROBE__",
                                               "__MLS_CONFIRM_ACK__"};
static const char *const kind_name[KINDS] = {"key package", "Welcome", "confirmation probe", "confirmation ack"};

/* Which way a row's frames are lost: from the caller, from the peer, both. */
enum Way { FROM_CALLER = 1, FROM_PEER = 2, BOTH_WAYS = 3 };
static const char *way_name(int way) {
  return way == BOTH_WAYS ? "both ways" : way == FROM_CALLER ? "from the caller" : "from the peer";
}

/* The peer joins the caller's session, or the two make sessions at once. */
enum Setup { SINGLE, CROSSED };

typedef struct {
  char account[NAME];
  int key_exchange;
  char name[NAME];
  uint64_t h;
  Events ev;
} Device;

/* 0 calls establish_secure_session; 1 is the peer whose key exchange runs. */
static Device dev[2];
static const char *const role[2] = {"the caller", "the peer"};
static char root[256];
static int row_index;

/* What the link does: loses frames of `kind` going `way` while `losing`;
 * while `holding_welcomes`, holds each side's Welcome until both sent one. */
static struct {
  int losing;
  enum Kind kind;
  int way;
  int lost;
  int holding_welcomes;
  int welcome_sent[2];
  struct {
    int from;
    uint8_t *data;
    size_t len;
  } held[HELD];
  int held_count;
} link_state;

/* Opens `account`'s stores as device `i`; `key_exchange`: it sends its key
 * package to whoever it hears from. */
static void open_device(int i, const char *account, int key_exchange) {
  snprintf(dev[i].account, sizeof dev[i].account, "%s", account);
  dev[i].key_exchange = key_exchange;
  dev[i].h = open_on_test_clock(sealed_internet_config(account, key_exchange), root, account,
                                (uint8_t)account[strlen(account) - 1], HOST_LINK_INTERNET, dev[i].name,
                                sizeof dev[i].name);
}

static void close_device(int i) {
  close_device_handle(dev[i].h);
  dev[i].h = 0;
}

/* Both devices stopped and opened again on their stores. */
static void restart_both(void) {
  for (int i = 0; i < 2; ++i) close_device(i);
  for (int i = 0; i < 2; ++i) {
    char account[NAME], name[NAME];
    memcpy(account, dev[i].account, NAME);
    memcpy(name, dev[i].name, NAME);
    open_device(i, account, dev[i].key_exchange);
    CHECK(strcmp(name, dev[i].name) == 0, "%s keeps its address across the restart", role[i]);
  }
}

static void deliver(int from, const uint8_t *data, size_t len) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(clone_of(dev[1 - from].h),
                                                                           text(dev[from].name), bytes_value(data, len), &s);
  if (s.code != 0) release(s.error_buf);
}

static void release_held(void) {
  for (int k = 0; k < link_state.held_count; ++k) {
    deliver(link_state.held[k].from, link_state.held[k].data, link_state.held[k].len);
    free(link_state.held[k].data);
  }
  link_state.held_count = 0;
  link_state.holding_welcomes = 0;
}

/* Every queued frame is taken by the link and reaches its peer unless the
 * row loses it or holds it back; each device ticks and its events are
 * collected. */
static void round_trip(void) {
  for (int i = 0; i < 2; ++i) {
    InternetFrame f;
    while (next_internet_frame(dev[i].h, &f)) {
      KestraneCallStatus s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(clone_of(dev[i].h), text(f.id), &s);
      const int welcome = holds_bytes(f.data, f.len, kind_marker[WELCOME]);
      if (welcome) link_state.welcome_sent[i] = 1;
      const int lost = link_state.losing && (link_state.way & (i == 0 ? FROM_CALLER : FROM_PEER)) &&
                       holds_bytes(f.data, f.len, kind_marker[link_state.kind]);
      if (strcmp(f.to, dev[1 - i].name) != 0) {
        CHECK(0, "a frame for %s, whom the link does not know", f.to);
      } else if (lost) {
        ++link_state.lost;
      } else if (welcome && link_state.holding_welcomes && link_state.held_count < HELD) {
        uint8_t *copy = (uint8_t *)malloc(f.len);
        memcpy(copy, f.data, f.len);
        link_state.held[link_state.held_count].from = i;
        link_state.held[link_state.held_count].data = copy;
        link_state.held[link_state.held_count++].len = f.len;
      } else {
        deliver(i, f.data, f.len);
      }
      release(f.buffer);
    }
  }
  if (link_state.holding_welcomes && link_state.welcome_sent[0] && link_state.welcome_sent[1]) release_held();
  for (int i = 0; i < 2; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(dev[i].h), &s);
    collect_into(dev[i].h, &dev[i].ev);
  }
}

static void run_for(int64_t ms) {
  for (int64_t t = 0; t < ms; t += STEP_MS) {
    round_trip();
    kestrane_test_clock_advance_ms(STEP_MS);
  }
}

static const char *const message_text[2] = {"from the caller once the link works", "from the peer once the link works"};

/* How often the other device's host was handed `from`'s message. */
static int arrived(int from) {
  char want[512];
  snprintf(want, sizeof want, "\"sender\":\"%s\",\"recipient\":\"%s\",\"content\":\"%s\"", dev[from].name,
           dev[1 - from].name, message_text[from]);
  return count_of(dev[1 - from].ev.text, want);
}

/* Each sends the other its message, then rounds until both are read or the
 * limit passed; the seconds of the test clock it took. */
static int64_t exchange_messages(void) {
  char id[NAME];
  for (int i = 0; i < 2; ++i)
    CHECK(send_text(dev[i].h, dev[1 - i].name, message_text[i], strlen(message_text[i]), id, sizeof id),
          "%s sends: %s", role[i], id);
  int64_t t = 0;
  for (; t <= SETTLE_LIMIT_MS && !(arrived(0) && arrived(1)); t += STEP_MS) {
    round_trip();
    kestrane_test_clock_advance_ms(STEP_MS);
  }
  return t / 1000;
}

/* A fresh pair for row `row_index`, the caller's address the smaller of the
 * two when `caller_smaller`; the caller holds the peer's key package. */
static void open_pair(int caller_smaller) {
  memset(&link_state, 0, sizeof link_state);
  for (int i = 0; i < 2; ++i) {
    free(dev[i].ev.text);
    memset(&dev[i].ev, 0, sizeof dev[i].ev);
  }
  /* Two identities; when their addresses are in the other order, each
   * opens again in the other's role. */
  char accounts[2][NAME];
  for (int i = 0; i < 2; ++i) {
    snprintf(accounts[i], NAME, "row%d-%c", row_index, 'x' + i);
    open_device(i, accounts[i], i == 1);
  }
  if (address_below(dev[0].name, dev[1].name) != caller_smaller) {
    for (int i = 0; i < 2; ++i) close_device(i);
    for (int i = 0; i < 2; ++i) open_device(i, accounts[1 - i], i == 1);
  }
  CHECK(address_below(dev[0].name, dev[1].name) == caller_smaller, "row %d: the caller's address is the %s",
        row_index, caller_smaller ? "smaller" : "greater");

  /* The caller makes itself known; the peer answers with its key package. */
  KestraneCallStatus s = fresh_status();
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(clone_of(dev[0].h), text(dev[1].name),
                                                                             priority(KESTRANE_PRESENCE_STATUS_ONLINE),
                                                                             &s));
  CHECK(s.code == 0, "presence to the peer");
  run_for(5000);
  s = fresh_status();
  const int holds =
      hostbind_kestrane_hostbind_fn_method_kestrane_has_pending_key_package(clone_of(dev[0].h), text(dev[1].name), &s);
  CHECK(holds == 1, "row %d: the caller holds the peer's key package", row_index);
}

static void establish(void) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer welcome = hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(
      clone_of(dev[0].h), text(dev[1].name), &s);
  char failure[256];
  error_text(&s, failure, sizeof failure);
  CHECK(s.code == 0, "row %d: establish_secure_session: %s", row_index, failure);
  if (s.code == 0) release(welcome);
}

static int decrypt_failures(int i) { return count_of(dev[i].ev.text, "\"type\":\"message_decryption_failed\""); }

typedef struct {
  enum Setup setup;
  enum Kind kind;
  int way;
  int restart;
} Row;

static void run_row(const Row *row, int caller_smaller) {
  ++row_index;
  open_pair(caller_smaller);
  link_state.losing = 1;
  link_state.kind = row->kind;
  link_state.way = row->way;
  link_state.holding_welcomes = row->setup == CROSSED;
  establish();
  run_for(LOSS_MS);
  release_held();
  link_state.losing = 0;
  if (row->restart) restart_both();

  const int64_t took = exchange_messages();
  const int ready[2] = {readiness(dev[0].h, dev[1].name), readiness(dev[1].h, dev[0].name)};
  printf("%-7s %-18s %-15s %-7s %s lost %2d: both read %-3s after %4lld s, readiness %d/%d, decryption failures "
         "%d/%d\n",
         row->setup == CROSSED ? "crossed" : "single", kind_name[row->kind], way_name(row->way),
         row->restart ? "restart" : "-", caller_smaller ? "caller<peer" : "caller>peer", link_state.lost,
         arrived(0) && arrived(1) ? "yes" : "NO", (long long)took, ready[0], ready[1], decrypt_failures(0),
         decrypt_failures(1));
  for (int i = 0; i < 2; ++i) {
    CHECK(arrived(i) == 1, "row %d (%s set-up, %s lost %s%s): %s's message once the link works is read once",
          row_index, row->setup == CROSSED ? "crossed" : "single", kind_name[row->kind], way_name(row->way),
          row->restart ? ", restarted" : "", role[i]);
    CHECK(arrived(i) || ready[i] != SESSION_CONFIRMED,
          "row %d: %s reports its session confirmed while its message is never read", row_index, role[i]);
  }
  for (int i = 0; i < 2; ++i) close_device(i);
}

/* Both Welcomes lost and the two sessions confirmed anyway, as a library
 * that took a probe for the peer's own session as proof of ours left them;
 * the pair's messages do not open until it starts again. */
static void run_confirmed_on_two_sessions(int restart, int caller_smaller) {
  ++row_index;
  open_pair(caller_smaller);
  link_state.losing = 1;
  link_state.kind = WELCOME;
  link_state.way = BOTH_WAYS;
  establish();
  run_for(LOSS_MS);
  link_state.losing = 0;
  for (int i = 0; i < 2; ++i)
    CHECK(kestrane_test_confirm_session(dev[i].h, dev[1 - i].name) == 0, "%s's session confirmed by the hook",
          role[i]);
  if (restart) restart_both();
  const int64_t took = exchange_messages();
  const int restarts = count_of(dev[0].ev.text, "\"reason_code\":\"SESSION_REKEY_TRIGGERED\"") +
                       count_of(dev[1].ev.text, "\"reason_code\":\"SESSION_REKEY_TRIGGERED\"");
  printf("confirmed on two sessions %-7s %s: both read %-3s after %4lld s, %d start(s) again, decryption failures "
         "%d/%d\n",
         restart ? "restart" : "-", caller_smaller ? "caller<peer" : "caller>peer", arrived(0) && arrived(1) ? "yes" : "NO",
         (long long)took, restarts, decrypt_failures(0), decrypt_failures(1));
  for (int i = 0; i < 2; ++i)
    CHECK(arrived(i) == 1, "row %d (confirmed on two sessions%s): %s's message is read once", row_index,
          restart ? ", restarted" : "", role[i]);
  CHECK(restarts >= 1 && restarts <= 2, "row %d: the pair started again once from each side at most (%d)", row_index,
        restarts);
  CHECK(readiness(dev[0].h, dev[1].name) == SESSION_CONFIRMED && readiness(dev[1].h, dev[0].name) == SESSION_CONFIRMED,
        "row %d: both confirm the new session", row_index);
  for (int i = 0; i < 2; ++i) close_device(i);
}

int main(void) {
  kestrane_test_clock_reset(1700000000000ll, 93);
  CHECK(make_store_root(root, sizeof root, "setup-loss"), "mkdtemp");

  /* The row first: both Welcomes lost, so the peer makes a second
   * session from the caller's key package. */
  for (int restart = 0; restart < 2; ++restart)
    for (int smaller = 0; smaller < 2; ++smaller) {
      const Row row = {SINGLE, WELCOME, BOTH_WAYS, restart};
      run_row(&row, smaller);
    }
  for (int setup = SINGLE; setup <= CROSSED; ++setup)
    for (int restart = 0; restart < 2; ++restart)
      for (int kind = 0; kind < KINDS; ++kind)
        for (int way = FROM_CALLER; way <= FROM_PEER; ++way)
          for (int smaller = 0; smaller < 2; ++smaller) {
            const Row row = {(enum Setup)setup, (enum Kind)kind, way, restart};
            run_row(&row, smaller);
          }
  for (int restart = 0; restart < 2; ++restart)
    for (int smaller = 0; smaller < 2; ++smaller) run_confirmed_on_two_sessions(restart, smaller);

  for (int i = 0; i < 2; ++i) free(dev[i].ev.text);
  return end_of_run(root, NULL);
}
