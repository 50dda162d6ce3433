/* Mesh services through the public header alone: three handles in a line,
 * alice - relay - printer, linked over Wi-Fi Direct (alice and the printer
 * are not linked), each with MLS over file stores. The printer offers a
 * service; alice discovers it two hops away, calls it across the relay and
 * gets its answer; the refusals come back through the call status; two
 * service objects over one handle share its services. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_plain_handles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* One device of the line. main fills `name` and `h`; `events` gathers the device's events as one
   string, which shuttle_round extends and clear_events empties. It has to stay NUL-terminated,
   since appending starts at its strlen; static storage makes it "" at the start. */
typedef struct {
  char name[64]; /* the address */
  uint64_t h;
  char events[65536];
} Node;

/* The positions are fixed by the three pointers below, so `users` in main has to list its names in
   the same order. */
static Node nodes[3];
static Node *const alice = &nodes[0];
static Node *const relay = &nodes[1];
static Node *const printer = &nodes[2];

/* Passes `h` itself, where the other library calls get a clone: this gives up the device's own
   reference, so `h` must not be used afterwards. */
static void free_handle(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

/* The constructor gets a clone, so the caller's handle stays usable and still has to be freed on
   its own. The caller owns the returned object and ends it with free_services. */
static uint64_t services_over(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  uint64_t m = hostbind_kestrane_hostbind_fn_constructor_meshservices_new(clone_of(h), &s);
  CHECK(s.code == 0 && m != 0, "meshservices_new");
  return m;
}

/* Each method call on a services object is handed a fresh clone from here, which leaves `m` valid
   for the next call and for free_services. */
static uint64_t clone_services(uint64_t m) {
  KestraneCallStatus s = fresh_status();
  return hostbind_kestrane_hostbind_fn_clone_meshservices(m, &s);
}

static void free_services(uint64_t m) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_meshservices(m, &s);
  CHECK(s.code == 0, "free_meshservices");
}

/* Tells one end about the link, so a link takes two calls, one per end. main makes four for its
   two links and none between alice and the printer, which forces their traffic across the relay. */
static void link_up(uint64_t h, const char *peer) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(h), text(peer), &s);
  CHECK(s.code == 0, "wifi_direct_peer_connected %s", peer);
}

/* Each frame a handle queued for a peer is fed to that peer; then every
 * handle ticks and its events are kept. */
static void shuttle_round(void) {
  /* Static to keep 65,792 bytes off the stack. A longer frame is taken from the queue but handed
     to nobody. */
  static uint8_t frame[65536 + 256];
  for (int i = 0; i < 3; ++i) {
    /* Empties one device's queue before moving to the next. What this makes a later device queue
       still travels in the same round; what an earlier one queues waits for the next round. */
    for (;;) {
      KestraneCallStatus s = fresh_status();
      KestraneByteBuffer b =
          hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(clone_of(nodes[i].h), &s);
      /* A message starts with the byte 1, then the peer's name, a four-byte length and the frame.
         A failure, an empty buffer or another first byte ends the queue; the length is tested
         before the byte is read. */
      if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
        release(b);
        break;
      }
      char peer[64];
      /* read_text returns the position just past the name, where the frame's length stands; the
         frame itself begins four bytes on. */
      const uint8_t *p = read_text(b.data + 1, peer, sizeof peer);
      size_t len = read_u32(p);
      for (int j = 0; j < 3 && len <= sizeof frame; ++j) {
        /* The frame goes to the device whose address matches; a frame for an address outside the
           three is dropped. */
        if (strcmp(nodes[j].name, peer) != 0) continue;
        memcpy(frame, p + 4, len);
        hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(
            clone_of(nodes[j].h), text(nodes[i].name), bytes_value(frame, len), &s);
        /* A frame the receiver refuses is no test failure here: its error buffer is released and
           the round goes on. The checks look at the events instead. */
        if (s.code != 0) release(s.error_buf);
      }
      /* `p` points into this buffer, so it can be released only after the frame has been copied
         and delivered. */
      release(b);
    }
  }
  /* The ticks come after the frames of all three have moved, so the events kept below include what
     this round's deliveries raised. */
  for (int i = 0; i < 3; ++i) {
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(nodes[i].h), &s);
    /* Appends behind the events already held, with the rest of the array as the limit. Events
       therefore pile up over rounds until clear_events. */
    size_t at = strlen(nodes[i].events);
    drain_events(nodes[i].h, nodes[i].events + at, sizeof nodes[i].events - at);
  }
}

/* Rounds until the node's events hold `needle` (relays wait a short jitter
 * of real time before they forward); the event from `needle` on, or NULL. */
static const char *await_event(Node *n, const char *needle) {
  /* 20 ms between rounds: 60 rounds allow at least 1.2 s of real time for the relay's wait. */
  const struct timespec pause = {0, 20 * 1000 * 1000};
  for (int round = 0; round < 60; ++round) {
    /* Looks before the first round, so an event already held is returned at once. A test that
       waits for a new event of a type seen before has to call clear_events first. The result
       points into the device's own buffer and is of no use after that buffer is cleared. */
    const char *at = strstr(n->events, needle);
    if (at) return at;
    shuttle_round();
    nanosleep(&pause, NULL);
  }
  /* Covers what the 60th round brought, which the loop no longer looks at. */
  return strstr(n->events, needle);
}

/* Ending the string at its first byte is enough, as the searches and the appending stop at the
   NUL. Pointers from an earlier await_event are stale from here on. */
static void clear_events(void) {
  for (int i = 0; i < 3; ++i) nodes[i].events[0] = '\0';
}

/* A returned text buffer into `out`; 1 on success, else the error text in `out`. */
static int take_text(KestraneCallStatus *s, KestraneByteBuffer b, char *out, size_t cap) {
  if (s->code != 0) {
    error_text(s, out, cap);
    return 0;
  }
  /* The buffer carries a length and no terminator, so the copy goes by length, is cut to `cap - 1`
     bytes and gets its NUL here. */
  size_t n = (size_t)b.len < cap - 1 ? (size_t)b.len : cap - 1;
  memcpy(out, b.data, n);
  out[n] = '\0';
  release(b);
  return 1;
}

/* `count` is the number of pairs, so `pairs` must hold twice as many strings, name before value:
   four strings for a count of 2. The encoding is the count, then the strings in that order. */
static KestraneByteBuffer capabilities(const char *const *pairs, int count) {
  Enc e = {0};
  put_u32(&e, (uint32_t)count);
  for (int i = 0; i < 2 * count; ++i) put_str(&e, pairs[i]);
  return done(&e);
}

/* The outcome is in `error`: it is "" after a success, which is what the callers test. */
static void register_service(uint64_t m, const char *id, char *error, size_t cap) {
  static const char *const caps[] = {"color", "yes", "duplex", "no"};
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_meshservices_register_service(clone_services(m), text(id), text("1.0"),
                                                                      capabilities(caps, 2), &s);
  error_text(&s, error, cap);
}

/* Returns 1 with the request's id in `out`, or 0 with the error text there. The body goes by its
   length, so it may hold any bytes and needs no terminator; the method is fixed to "print". */
static int send_request(uint64_t m, const char *provider, const char *service, const char *body, size_t body_len,
                        char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_meshservices_send_service_request(
      clone_services(m), text(provider), text(service), text("print"), raw(body, body_len), &s);
  return take_text(&s, id, out, cap);
}

/* Answers in the name of the service "printer", whatever the request named. `out` holds the id of
   what was sent or the error text, as in send_request. */
static int respond(uint64_t m, const char *request_id, const char *requester, const char *status, const char *body,
                   size_t body_len, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_meshservices_respond_to_service_request(
      clone_services(m), text(request_id), text(requester), text("printer"), text(status), raw(body, body_len), &s);
  return take_text(&s, id, out, cap);
}

/* Finds `member` within one event, whose end is the next newline. With the newline at offset 80, a
   match at 95 belongs to a later event and gives 0. The search begins where `event` points,
   normally at its "type" member, so members written before that are not seen. A NULL event gives
   0, which lets a timed-out await_event fail the check without a crash. */
static int event_has(const char *event, const char *member) {
  const char *end = event ? strchr(event, '\n') : NULL;
  const char *at = event ? strstr(event, member) : NULL;
  return at != NULL && (end == NULL || at < end);
}

/* The steps build on each other: registration, discovery, request, answer, and then answers that
   must be ignored. The "printer" service stays registered at the end, and test_shared_registry
   relies on that. */
static void test_call_across_the_relay(uint64_t on_alice, uint64_t on_printer) {
  char error[512];
  register_service(on_printer, "printer", error, sizeof error);
  CHECK(error[0] == '\0', "the printer registers its service: %s", error);

  clear_events();
  KestraneCallStatus s = fresh_status();
  char query[64];
  /* The optional service id is left absent, so the discovery asks for no particular service. */
  KestraneByteBuffer q = hostbind_kestrane_hostbind_fn_method_meshservices_discover_services(clone_services(on_alice),
                                                                                              absent(), &s);
  CHECK(take_text(&s, q, query, sizeof query) && strlen(query) == 36, "alice starts a discovery: %s", query);
  const char *found = await_event(alice, "\"type\":\"service_discovered\"");
  char member[256];
  snprintf(member, sizeof member, "\"provider_peer_id\":\"%s\"", printer->name);
  /* Version and capabilities have to come back as register_service gave them. The hop count is 2
     for the two links, alice to relay and relay to printer. */
  CHECK(event_has(found, member) && event_has(found, "\"service_id\":\"printer\"") &&
            event_has(found, "\"version\":\"1.0\"") && event_has(found, "\"color\":\"yes\"") &&
            event_has(found, "\"duplex\":\"no\"") && event_has(found, "\"hop_count\":2"),
        "alice discovers the printer two hops away: %s", alice->events);
  snprintf(member, sizeof member, "\"query_id\":\"%s\"", query);
  CHECK(event_has(found, member), "the answer names alice's query");
  /* The search starts one byte past `found`, or it would find the same event again. It covers what
     has arrived so far. */
  CHECK(found == NULL || strstr(found + 1, "\"type\":\"service_discovered\"") == NULL, "one answer: %s", alice->events);
  CHECK(strstr(relay->events, "service_discovered") == NULL, "the relay raises nothing");

  clear_events();
  /* Has a quote, a newline and a two-byte character, to show that escaping and UTF-8 survive the
     trip. It is 17 bytes long, and `sizeof body - 1` leaves out the NUL. The space after \xa9 also
     ends that escape, which would otherwise take the "e" of "end" as another hex digit. */
  static const char body[] = "page \"one\"\n\xc3\xa9 end";
  char request[64];
  CHECK(send_request(on_alice, printer->name, "printer", body, sizeof body - 1, request, sizeof request),
        "alice sends a request: %s", request);
  const char *received = await_event(printer, "\"type\":\"service_request_received\"");
  snprintf(member, sizeof member, "\"request_id\":\"%s\"", request);
  CHECK(event_has(received, member), "the printer gets the request: %s", printer->events);
  snprintf(member, sizeof member, "\"sender\":\"%s\"", alice->name);
  CHECK(event_has(received, member), "from alice");
  /* In the event's JSON the quotes and the newline appear escaped, while the two bytes of the
     accented letter stand as they are. */
  CHECK(event_has(received, "\"body\":\"page \\\"one\\\"\\n\xc3\xa9 end\"") && event_has(received, "\"method\":\"print\""),
        "with the method and the body as sent: %s", printer->events);

  char sent[64];
  /* Alice's own copy of the id can be used here because the check above showed that the printer's
     event carries the same one. */
  CHECK(respond(on_printer, request, alice->name, "ok", "printed", 7, sent, sizeof sent) && strlen(sent) == 36,
        "the printer answers: %s", sent);
  const char *answered = await_event(alice, "\"type\":\"service_response_received\"");
  snprintf(member, sizeof member, "\"request_id\":\"%s\"", request);
  CHECK(event_has(answered, member) && event_has(answered, "\"status\":\"ok\"") &&
            event_has(answered, "\"body\":\"printed\""),
        "alice gets the answer: %s", alice->events);
  snprintf(member, sizeof member, "\"provider_peer_id\":\"%s\"", printer->name);
  CHECK(event_has(answered, member), "from the printer");

  /* Answering again, or a request never received, is sent all the same:
   * code 0 says no more than that. Alice takes neither; they cross the
   * relay ahead of the not_found answer below. */
  clear_events();
  char again[64];
  CHECK(respond(on_printer, request, alice->name, "ok", "twice", 5, again, sizeof again) && strlen(again) == 36,
        "a second answer to one request is sent: %s", again);
  CHECK(respond(on_printer, "no-such-request", alice->name, "ok", "", 0, again, sizeof again) && strlen(again) == 36,
        "an answer to a request never received is sent: %s", again);

  /* A service nobody registered is answered not_found by the library. */
  CHECK(send_request(on_alice, printer->name, "scanner", "", 0, request, sizeof request), "a request for a scanner");
  /* The search returns the earliest response event. Had alice accepted one of the two stray
     answers sent before, `answered` would point at that one and the not_found check would fail. */
  answered = await_event(alice, "\"type\":\"service_response_received\"");
  snprintf(member, sizeof member, "\"request_id\":\"%s\"", request);
  CHECK(event_has(answered, member) && event_has(answered, "\"status\":\"not_found\"") &&
            event_has(answered, "\"service_id\":\"scanner\""),
        "answered not_found: %s", alice->events);
  CHECK(strstr(printer->events, "service_request_received") == NULL, "the printer's host never sees it");
  const char *first = strstr(alice->events, "\"type\":\"service_response_received\"");
  /* From the end of the not_found event on there must be no second response. A missing newline
     fails the check as well. */
  const char *after = answered ? strchr(answered, '\n') : NULL;
  CHECK(first == answered && after != NULL && strstr(after, "service_response_received") == NULL,
        "alice raised only the not_found answer: %s", alice->events);
}

/* The failure's text, whatever its code: after the index for code 1, raw
 * for code 2; "" for a success. Returns the code. */
static int failure_text(KestraneCallStatus *s, char *out, size_t cap) {
  int code = s->code;
  out[0] = '\0';
  if (code == 2) {
    size_t n = (size_t)s->error_buf.len < cap - 1 ? (size_t)s->error_buf.len : cap - 1;
    memcpy(out, s->error_buf.data, n);
    out[n] = '\0';
    release(s->error_buf);
  } else {
    error_text(s, out, cap);
  }
  return code;
}

/* One services call naming `id` (its bytes, `len` of them); the failure's code and text. */
typedef enum { CALL_REGISTER, CALL_DISCOVER, CALL_REQUEST, CALL_RESPOND, CALL_UNREGISTER } ServicesCall;

/* The other arguments are well-formed, so a refusal comes from `id`. It is passed by length, which
   allows ids with no terminator or with invalid UTF-8. */
static int call_naming(uint64_t m, ServicesCall call, const char *id, size_t len, char *out, size_t cap) {
  static const char *const caps[] = {"color", "yes"};
  KestraneCallStatus s = fresh_status();
  /* Register and unregister return no buffer, so this stays empty for them and the release below
     is skipped. */
  KestraneByteBuffer r = {0, 0, NULL};
  int8_t removed = 0;
  switch (call) {
    case CALL_REGISTER:
      hostbind_kestrane_hostbind_fn_method_meshservices_register_service(clone_services(m), raw(id, len), text("1"),
                                                                          capabilities(caps, 1), &s);
      break;
    case CALL_DISCOVER: {
      /* The id is optional here, so its encoding is built by hand: the byte 1 for present, then
         the id's bytes unchecked. */
      Enc e = {0};
      put_u8(&e, 1);
      put_bytes(&e, id, len);
      r = hostbind_kestrane_hostbind_fn_method_meshservices_discover_services(clone_services(m), done(&e), &s);
      break;
    }
    case CALL_REQUEST:
      r = hostbind_kestrane_hostbind_fn_method_meshservices_send_service_request(
          clone_services(m), text(printer->name), raw(id, len), text("print"), text(""), &s);
      break;
    case CALL_RESPOND:
      r = hostbind_kestrane_hostbind_fn_method_meshservices_respond_to_service_request(
          clone_services(m), text("some-request"), text(alice->name), raw(id, len), text("ok"), text(""), &s);
      break;
    case CALL_UNREGISTER:
      removed = hostbind_kestrane_hostbind_fn_method_meshservices_unregister_service(clone_services(m), raw(id, len),
                                                                                     &s);
      /* Holds for a call refused at the boundary too, since `removed` is expected to be 0 either
         way. */
      CHECK(removed == 0, "nothing to unregister");
      break;
  }
  if (r.data) release(r);
  return failure_text(&s, out, cap);
}

/* Every services call that names a service id holds it to register_service's
 * rules, with the same texts; text that is not UTF-8 is refused at the
 * boundary, naming the argument. */
static void test_service_id_rules(uint64_t on_alice) {
  /* 257 letters and the NUL: one byte more than the 256 allowed. */
  char long_id[258];
  memset(long_id, 'a', 257);
  long_id[257] = '\0';
  /* The byte 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character whose second byte
     is missing in `cut`. Neither array has a terminator, hence the separate `len`. */
  static const char not_utf8[] = {'p', (char)0xff, 'r'};
  static const char cut[] = {'p', (char)0xc3};
  struct {
    const char *what;
    const char *id;
    size_t len;
    const char *rule; /* NULL: the UTF-8 refusal */
  } ids[] = {
      {"empty", "", 0, "service ID cannot be empty"},
      {"blank", "   ", 3, "service ID cannot be whitespace-only"},
      {"a tab and an ideographic space", "\t\xe3\x80\x80", 4, "service ID cannot be whitespace-only"},
      {"257 bytes", long_id, 257, "service ID exceeds maximum length of 256"},
      {"reserved", "__printer", 9, "service ID cannot start with '__' (reserved for protocol internals)"},
      {"not UTF-8", not_utf8, sizeof not_utf8, NULL},
      {"cut inside a character", cut, sizeof cut, NULL},
  };
  /* Indexed by ServicesCall, so the order has to follow the enum. */
  static const char *const call_names[] = {"register", "discover", "request", "respond", "unregister"};
  for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
    /* Seven ids by five calls make 35 cases: 10 refused at the boundary, 5 unregister calls that
       succeed, and 20 compared with the exact text. */
    for (ServicesCall call = CALL_REGISTER; call <= CALL_UNREGISTER; ++call) {
      char out[512], want[512];
      int code = call_naming(on_alice, call, ids[i].id, ids[i].len, out, sizeof out);
      /* Has to come before the unregister case, because unregister refuses invalid UTF-8 too, and
         before `rule` is formatted, because it is NULL here. */
      if (ids[i].rule == NULL) {
        /* The optional id of discover is lifted inside its buffer: refused all the same. */
        CHECK(code != 0 && strstr(out, "Failed to convert arg 'service_id':\ninvalid UTF-8 in string") != NULL,
              "%s, %s: refused at the boundary: code %d, \"%s\"", call_names[call], ids[i].what, code, out);
        continue;
      }
      /* Unregister does not apply the id rules: an id that could not have been registered is
         simply not found. */
      if (call == CALL_UNREGISTER) {
        CHECK(code == 0, "%s, %s: nothing was registered under it: \"%s\"", call_names[call], ids[i].what, out);
        continue;
      }
      snprintf(want, sizeof want, "%s: Invalid service ID: %s",
               call == CALL_REGISTER ? "Invalid configuration" : "Invalid argument", ids[i].rule);
      CHECK(code == 1 && strcmp(out, want) == 0, "%s, %s: \"%s\", wanted \"%s\"", call_names[call], ids[i].what,
            out, want);
    }
  }
}

static void test_refusals(uint64_t on_alice, uint64_t on_printer) {
  test_service_id_rules(on_alice);
  char out[512];
  CHECK(!respond(on_printer, "some-request", alice->name, "OK", "", 0, out, sizeof out) &&
            strcmp(out, "Service error: invalid status: OK (expected one of: ok, not_found, error)") == 0,
        "an upper-case OK is refused: %s", out);

  /* One byte over the body limit of 65,536. It has no terminator and is passed by its size. */
  static char big[65537];
  memset(big, 'x', sizeof big);
  CHECK(!send_request(on_alice, printer->name, "printer", big, sizeof big, out, sizeof out) &&
            strcmp(out, "Service error: payload too large: request body size 65537 exceeds maximum 65536") == 0,
        "a 65,537-byte body is refused: %s", out);
  /* Within the body limit, but each quote is written as two bytes. */
  memset(big, '"', 65536);
  /* 65,536 quotes at two bytes each are 131,072, which already equals the cap. The other 103 bytes
     of 131,175 are the rest of the payload, so changing what else a request carries changes this
     expected text. */
  CHECK(!send_request(on_alice, printer->name, "printer", big, 65536, out, sizeof out) &&
            strcmp(out, "Service error: payload too large: request payload size 131175 exceeds maximum 131072") == 0,
        "a body that escapes past the cap is refused: %s", out);
  /* Comparing the match with `out` demands that the text starts this way; the size after it is
     left open. */
  CHECK(!respond(on_printer, "some-request", alice->name, "ok", big, 65536, out, sizeof out) &&
            strstr(out, "Service error: payload too large: response payload size ") == out,
        "a response body that escapes past the cap is refused: %s", out);
  CHECK(!send_request(on_alice, "a/b", "printer", "", 0, out, sizeof out) &&
            strstr(out, "Invalid argument: Invalid recipient user ID: ") == out,
        "an invalid provider id is refused: %s", out);
}

/* Needs the "printer" service from test_call_across_the_relay, so it must run after that test.
   main has already freed the object that registered it: the registration belongs to the handle,
   not to the services object. */
static void test_shared_registry(void) {
  uint64_t first = services_over(printer->h);
  uint64_t second = services_over(printer->h);
  char error[512];
  register_service(first, "scanner", error, sizeof error);
  CHECK(error[0] == '\0', "registered through the first object");
  KestraneCallStatus s = fresh_status();
  int8_t removed = hostbind_kestrane_hostbind_fn_method_meshservices_unregister_service(clone_services(second),
                                                                                        text("scanner"), &s);
  CHECK(s.code == 0 && removed == 1, "unregistered through the second");
  /* The same call now finds nothing and returns 0, yet the status code is still 0: a missing
     service is no error. */
  removed = hostbind_kestrane_hostbind_fn_method_meshservices_unregister_service(clone_services(first),
                                                                                 text("scanner"), &s);
  CHECK(s.code == 0 && removed == 0, "gone for the first too");
  free_services(first);
  free_services(second);

  /* The handle goes on: its state answers and it still serves requests. */
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(printer->h), &s);
  CHECK(s.code == 0, "the printer's handle still ticks");
  uint64_t on_alice = services_over(alice->h);
  clear_events();
  char request[64];
  CHECK(send_request(on_alice, printer->name, "printer", "again", 5, request, sizeof request), "another request");
  /* The event also shows that the registration is still there, since a request for an unregistered
     service is answered by the library without reaching the host. */
  CHECK(await_event(printer, "\"type\":\"service_request_received\"") != NULL,
        "the printer still gets requests after its service objects are freed");
  free_services(on_alice);
}

int main(void) {
  /* mkdtemp writes the final name over the X characters, so this has to be a writable array. */
  char root[] = "/tmp/kestrane-c-services-XXXXXX";
  CHECK(mkdtemp(root) != NULL, "a store root");
  const char *users[3] = {"alice", "relay", "printer"};
  for (int i = 0; i < 3; ++i) {
    nodes[i].h = make_handle(users[i], 0);
    initialize_file_store_mls(nodes[i].h, root, users[i], (uint8_t)(0x41 + i));
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(nodes[i].h), &s);
    CHECK(s.code == 0 && a.len > 5 && a.data[0] == 1, "%s has an address", users[i]);
    /* Repeats the condition because CHECK counts a failure and goes on; without it a bad buffer
       would be read. */
    if (s.code == 0 && a.len > 5 && a.data[0] == 1) read_text(a.data + 1, nodes[i].name, sizeof nodes[i].name);
    if (s.code == 0) release(a);
    start(nodes[i].h);
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(nodes[i].h), 1, &s);
    CHECK(s.code == 0, "wifi_direct_status_changed");
  }
  /* Comes after the loop because linking needs the addresses of both ends. */
  link_up(alice->h, relay->name);
  link_up(relay->h, alice->name);
  link_up(relay->h, printer->name);
  link_up(printer->h, relay->name);
  /* Gives the new links a few rounds to pass on what they queued before the tests begin. */
  for (int round = 0; round < 3; ++round) shuttle_round();

  uint64_t on_alice = services_over(alice->h);
  uint64_t on_printer = services_over(printer->h);
  test_call_across_the_relay(on_alice, on_printer);
  test_refusals(on_alice, on_printer);
  free_services(on_alice);
  free_services(on_printer);
  test_shared_registry();

  for (int i = 0; i < 3; ++i) free_handle(nodes[i].h);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  /* A directory left behind is reported but does not change the test's result. */
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
