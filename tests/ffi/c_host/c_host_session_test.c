/* The session layer's carrier methods through the public header alone:
 * presence reports and the presence watchlists, the relay's and the
 * gateway's answers to the address declaration, and the signed gateway
 * declaration before and after MLS initialisation. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_plain_handles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Drives a handle's presence and address-declaration calls and checks what comes back as
   watchlists, events and status codes. Arguments are encoded into byte buffers, each method is
   called on a fresh clone of the handle, and events are drained into a text buffer that is
   searched for JSON fragments. The two tests build their own handles and share only the pass and
   fail counters. In the second one the order matters: the answers that come before MLS are counted
   first, then the handle is stopped, given its MLS stores and asked to declare again. */
static KestraneByteBuffer last_seen(uint64_t ms) {
  Enc e = {0};
  put_u8(&e, 1);
  put_u64(&e, ms);
  return done(&e);
}

/* A watchlist (i32 count, then strings) joined with commas. */
static void watchlist(uint64_t h, int reticulum, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b =
      reticulum ? hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_presence_watchlist(clone_of(h), &s)
                : hostbind_kestrane_hostbind_fn_method_kestrane_internet_presence_watchlist(clone_of(h), &s);
  CHECK(s.code == 0 && b.len >= 4, "watchlist call");
  out[0] = '\0';
  /* The first four bytes are the count, so an empty list leaves out as the empty string. read_text
     returns the position after the string it copied, which is where the next one begins. */
  const uint8_t *p = b.data + 4;
  for (uint32_t i = 0, n = read_u32(b.data); i < n; ++i) {
    char item[256];
    p = read_text(p, item, sizeof item);
    if (i) strncat(out, ",", cap - strlen(out) - 1);
    strncat(out, item, cap - strlen(out) - 1);
  }
  release(b);
}

/* gateway_address_declaration with an n-byte challenge; the error text, or
 * "" and the declared address in `address`. */
static void declare(uint64_t h, size_t n, char *error, size_t cap, char *address) {
  uint8_t challenge[64];
  /* The challenge is cut from this array, so n may be at most 64; the tests use 31, 32 and 33. */
  memset(challenge, 0x3C, sizeof challenge);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_gateway_address_declaration(
      clone_of(h), bytes_value(challenge, n), &s);
  /* Emptied before the status is looked at, so a refused call cannot leave an earlier call's
     address behind. */
  address[0] = '\0';
  if (s.code != 0) {
    error_text(&s, error, cap);
    return;
  }
  error[0] = '\0';
  const uint8_t *p = read_text(b.data, address, 128);
  /* The key and the signature follow the address, each behind a four-byte length. With a 32-byte
     key the signature's length sits at p + 36. */
  size_t key_len = read_u32(p);
  size_t sig_len = read_u32(p + 4 + key_len);
  CHECK(key_len == 32 && sig_len == 64, "declaration key %zu and signature %zu bytes", key_len, sig_len);
  release(b);
}

static void presence_and_watchlists(void) {
  uint64_t h = make_handle("alice", 0);
  start(h);
  char events[16384], internet[1024], reticulum[1024];
  watchlist(h, 0, internet, sizeof internet);
  CHECK(strcmp(internet, "") == 0, "an idle handle watches nobody: \"%s\"", internet);
  char id[128];
  CHECK(send_text(h, "bob", "hi", 2, id, sizeof id), "send to an absent peer: %s", id);
  watchlist(h, 0, internet, sizeof internet);
  watchlist(h, 1, reticulum, sizeof reticulum);
  CHECK(strcmp(internet, reticulum) == 0, "both watchlists agree: \"%s\" and \"%s\"", internet, reticulum);
  /* Takes away whatever the send raised, so the checks below see only the events of the presence
     reports. */
  drain_events(h, events, sizeof events);

  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_peer_presence(clone_of(h), text("bob"), 1,
                                                                       last_seen(1700000000000ull), &s);
  CHECK(s.code == 0, "internet_peer_presence");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_peer_presence(clone_of(h), text("carol"), 0, absent(), &s);
  CHECK(s.code == 0, "reticulum_peer_presence");
  s = fresh_status();
  /* The status alone cannot show that the empty id was dropped; the search for an empty peer_id in
     the drained events does that. */
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_peer_presence(clone_of(h), text(""), 1, absent(), &s);
  CHECK(s.code == 0, "an empty peer id is ignored");
  drain_events(h, events, sizeof events);
  CHECK(strstr(events, "\"type\":\"presence_updated\",\"peer_id\":\"bob\",\"status\":\"online\"") != NULL,
        "bob online: %s", events);
  CHECK(strstr(events, "\"last_seen_ms\":1700000000000,\"source\":\"internet\"") != NULL, "bob's report: %s", events);
  CHECK(strstr(events, "\"peer_id\":\"carol\",\"status\":\"offline\"") != NULL, "carol offline: %s", events);
  CHECK(strstr(events, "\"source\":\"reticulum\"") != NULL, "carol via reticulum: %s", events);
  CHECK(strstr(events, "\"peer_id\":\"\"") == NULL, "no event for the empty id: %s", events);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

static void address_declarations(void) {
  uint64_t h = make_handle("alice", 0);
  start(h);
  char events[16384], error[512], address[128];
  /* Before MLS this device declared nothing. */
  KestraneCallStatus s = fresh_status();
  /* The device has no derived address yet, so even its own user name counts as a mismatch here. */
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_address_declared(clone_of(h), text("alice"), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_address_declaration_refused(clone_of(h), text("busy"), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_address_declaration_refused(clone_of(h), text("busy"), &s);
  /* Three rounds of gateway answers against one mismatch and two refusals from the relay: the
     counts below want a single event of each gateway kind however often it repeats, but one for
     each relay refusal. */
  for (int i = 0; i < 3; ++i) {
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_address_declared(clone_of(h), text("kst1other"), &s);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_reticulum_address_declaration_refused(clone_of(h), text("no"), &s);
  }
  drain_events(h, events, sizeof events);
  const char *kinds[] = {"RELAY_ADDRESS_BINDING_MISMATCH", "RELAY_ADDRESS_DECLARATION_REFUSED",
                         "GATEWAY_ADDRESS_BINDING_MISMATCH", "GATEWAY_ADDRESS_DECLARATION_REFUSED"};
  const int counts[] = {1, 2, 1, 1};
  for (int k = 0; k < 4; ++k) {
    int n = 0;
    /* None of the four names occurs inside another, so counting one cannot pick up another's
       events. */
    for (const char *p = strstr(events, kinds[k]); p; p = strstr(p + 1, kinds[k])) ++n;
    CHECK(n == counts[k], "%s raised %d times, wanted %d: %s", kinds[k], n, counts[k], events);
  }

  declare(h, 32, error, sizeof error, address);
  CHECK(strstr(error, "MLS not initialized") != NULL, "declaration before MLS: \"%s\"", error);
  char root[] = "/tmp/kestrane_c_session_XXXXXX";
  CHECK(mkdtemp(root) != NULL, "mkdtemp");
  char mls[600], state[600];
  snprintf(mls, sizeof mls, "%s/mls", root);
  snprintf(state, sizeof state, "%s/state", root);
  uint8_t key[32];
  memset(key, 0x5A, sizeof key);
  s = fresh_status();
  /* The handle was started above, and the host test shows initialize_mls being refused while the
     protocol is Running, so it is stopped before the stores are handed over. */
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(clone_of(h), text(mls), text(state),
                                                                               bytes_value(key, sizeof key), &s);
  CHECK(s.code == 0, "initialize_mls_with_file_stores");
  /* 31 and 33 sit on either side of the one accepted length. */
  declare(h, 31, error, sizeof error, address);
  CHECK(strstr(error, "gateway challenge must be 32 bytes, got 31") != NULL, "31-byte challenge: \"%s\"", error);
  declare(h, 33, error, sizeof error, address);
  CHECK(strstr(error, "gateway challenge must be 32 bytes, got 33") != NULL, "33-byte challenge: \"%s\"", error);
  declare(h, 32, error, sizeof error, address);
  CHECK(error[0] == '\0' && strlen(address) == 44 && strncmp(address, "kst1", 4) == 0, "declared \"%s\" (%s)",
        address, error);
  /* Our own address bound by the relay is no warning. */
  drain_events(h, events, sizeof events);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_address_declared(clone_of(h), text(address), &s);
  /* The first drain of this test put the mismatch text into this same buffer, so the search below
     only means something because a drain replaces the old contents. */
  drain_events(h, events, sizeof events);
  CHECK(strstr(events, "RELAY_ADDRESS_BINDING_MISMATCH") == NULL, "own address: %s", events);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
  /* Comes after the handle is freed, since its stores live under this directory. */
  char cmd[700];
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  CHECK(system(cmd) == 0, "cleanup");
}

int main(void) {
  presence_and_watchlists();
  address_declarations();
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
