/* Two handles over Nostr alone, through the public header: the host plays
 * the relay, storing every published event and handing each handle the
 * events its subscription and its queries select (author, decoded content
 * and created_at copied across). A message by address only (cold contact
 * through the published key packages), the username claim and its
 * resolution, and a restart that keeps the Nostr key and the watermark.
 * Once a session stands, and again after both restart, no frame opens
 * with the key anyone derives from the recipient's address: the handles
 * run on the configuration defaults of kestrane_records.h. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_nip44.h"
#include "c_host_watch.h"
#include "kestrane_records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Slots are not reused, so MAX_EVENTS bounds the whole run, replaced events included; a publish
   beyond it gets NULL, which fails the check in pull_events. EVENTS_CAP is 1,048,576 bytes. */
enum { MAX_EVENTS = 512, MAX_AUTHORS = 512, EVENTS_CAP = 1 << 20 };

/* ------------------------------------------------------------------ relay */

typedef struct {
  /* Heap copy with its own terminator, kept until the process ends because audits and queries
     reread old events. */
  char *json; /* the event object */
  /* 64 hex characters and the terminator. A missing or longer value leaves the field empty. */
  char pubkey[65];
  char p_tag[65];
  char d_tag[65];
  unsigned kind;
  uint64_t created_at;
  /* Set when a later event takes this one's place. The slot stays, so indices held elsewhere keep
     their meaning, but filter_selects passes it over. */
  int replaced;
} StoredEvent;

/* Append-only, so an index doubles as a point in time: Node.delivered, confirmed_at, first and
   restarted_at all mean "events from here on came later". */
static StoredEvent relay[MAX_EVENTS];
static int relay_count;
static char seen_authors[MAX_AUTHORS][65];
static int seen_author_count;
/* Running totals over the whole program, filled by relay_publish and judged in test_over_nostr;
   the last three must stay 0. */
static int sealed_frames, bad_kinds, reused_authors, plaintext_seen;
/* Also the body send_text_nostr sends, so finding it in a stored event means a message went out
   unencrypted. */
static const char *forbidden_text = "hello over nostr";

/* The text after `"key":"` up to the closing quote, into out (cap). */
static int json_string(const char *json, const char *key, char *out, size_t cap) {
  char pattern[64];
  /* A plain text search: key "id" looks for "id":" with no space after the colon, and the first
     match anywhere in the text wins, nested or not. */
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char *at = strstr(json, pattern);
  if (!at) return 0;
  at += strlen(pattern);
  const char *end = strchr(at, '"');
  /* Keeps one byte for the terminator: with cap 65 a 64-character value fits and a 65-character
     one is refused, leaving out untouched. */
  if (!end || (size_t)(end - at) >= cap) return 0;
  memcpy(out, at, (size_t)(end - at));
  out[end - at] = '\0';
  return 1;
}
/* Reads digits up to the first other character, so "kind":1059, gives 1059. A missing key gives 0,
   the same as a real 0. */
static uint64_t json_number(const char *json, const char *key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char *at = strstr(json, pattern);
  return at ? strtoull(at + strlen(pattern), NULL, 10) : 0;
}
/* The value of the first ["name","value"] tag. */
static int tag_value(const char *json, const char *name, char *out, size_t cap) {
  char pattern[32];
  /* For name p this looks for ["p"," and reads up to the next quote, so further elements of the
     tag are ignored. */
  snprintf(pattern, sizeof pattern, "[\"%s\",\"", name);
  const char *at = strstr(json, pattern);
  if (!at) return 0;
  at += strlen(pattern);
  const char *end = strchr(at, '"');
  if (!end || (size_t)(end - at) >= cap) return 0;
  memcpy(out, at, (size_t)(end - at));
  out[end - at] = '\0';
  return 1;
}

/* Maps a character to its 6-bit value, or to -1 outside the alphabet; padding is -1 too, though
   b64_decode stops before asking. */
static int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
/* Standard base64 into a new buffer; its length in *n. */
static uint8_t *b64_decode(const char *in, size_t *n) {
  size_t len = strlen(in);
  /* Three bytes for each full group of four characters. The 3 spare bytes cover an unpadded tail,
     which adds at most 2, and keep the request above zero for empty input. */
  uint8_t *out = (uint8_t *)malloc(len / 4 * 3 + 3);
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len && in[i] != '='; ++i) {
    int v = b64_value(in[i]);
    if (v < 0) break;
    /* Six bits enter per character and a byte leaves once eight are waiting. "TW" is 19 and 22:
       acc is 1238 with 12 bits, and 1238 >> 4 is 77, 'M', with 4 bits left over. Older bits stay
       in acc, but the cast to uint8_t cuts them off. */
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (uint8_t)(acc >> bits);
    }
  }
  *n = o;
  return out;
}

/* The content member of an event, its escapes left as they are. */
static char *event_content(const char *json) {
  /* Returns NULL when there is no content member; callers then decode "" instead. Otherwise the
     caller frees the copy. */
  const char *at = strstr(json, "\"content\":\"");
  if (!at) return NULL;
  at += strlen("\"content\":\"");
  /* The scan passes over a quote that follows a backslash. On its first step end[-1] is the
     opening quote, so looking back stays inside the text. */
  const char *end = at;
  while (*end && !(*end == '"' && end[-1] != '\\')) ++end;
  char *out = (char *)calloc((size_t)(end - at) + 1, 1);
  memcpy(out, at, (size_t)(end - at));
  return out;
}

/* Takes one ["EVENT", {...}] frame into the relay, replacing an addressable
 * event of the same kind, author and d tag. */
static StoredEvent *relay_publish(const char *frame, size_t len) {
  /* Without this, close below would point one byte before the frame. */
  if (len == 0) return NULL;
  /* The frame is bounded by its length, not a terminator, so the object is cut from the first '{'
     to the last '}': ["EVENT",{"id":"x"}] yields {"id":"x"}. */
  const char *open = memchr(frame, '{', len);
  const char *close = frame + len - 1;
  while (close > frame && *close != '}') --close;
  if (!open || close <= open || relay_count == MAX_EVENTS) return NULL;
  /* A slot is taken only after the checks pass, so a refused frame leaves no gap. */
  StoredEvent *e = &relay[relay_count++];
  memset(e, 0, sizeof *e);
  /* close - open + 1 characters plus the terminator that calloc's zeros supply. */
  e->json = (char *)calloc((size_t)(close - open) + 2, 1);
  memcpy(e->json, open, (size_t)(close - open) + 1);
  json_string(e->json, "pubkey", e->pubkey, sizeof e->pubkey);
  tag_value(e->json, "p", e->p_tag, sizeof e->p_tag);
  tag_value(e->json, "d", e->d_tag, sizeof e->d_tag);
  e->kind = (unsigned)json_number(e->json, "kind");
  e->created_at = json_number(e->json, "created_at");
  /* Kinds 30000 to 39999 are addressable. The loop ends before the new entry so that it cannot
     mark itself, and the later arrival wins whatever its created_at. Events without a d tag
     compare as having an empty one. */
  if (e->kind >= 30000 && e->kind < 40000)
    for (int i = 0; i < relay_count - 1; ++i)
      if (!relay[i].replaced && relay[i].kind == e->kind && strcmp(relay[i].pubkey, e->pubkey) == 0 &&
          strcmp(relay[i].d_tag, e->d_tag) == 0)
        relay[i].replaced = 1;
  /* The four kinds the handles may publish. A kind 5 event is stored like the rest and removes
     nothing here. */
  if (e->kind != 1059 && e->kind != 30443 && e->kind != 30777 && e->kind != 5) ++bad_kinds;
  if (e->kind == 1059) {
    ++sealed_frames;
    /* Compared before the author is added below; the other way round each frame would count as its
       own reuse. */
    for (int i = 0; i < seen_author_count; ++i)
      if (strcmp(seen_authors[i], e->pubkey) == 0) ++reused_authors;
    /* At most one author is added per event and MAX_AUTHORS equals MAX_EVENTS, so the relay fills
       no later than this list. */
    if (seen_author_count < MAX_AUTHORS) memcpy(seen_authors[seen_author_count++], e->pubkey, 65);
  }
  if (strstr(e->json, forbidden_text)) ++plaintext_seen;
  return e;
}

/* A filter's single #p value into p. */
static int filter_p_value(const char *request, char p[65]) {
  /* Two spellings are accepted: the pair ["#p","value"] first, then the object member
     "#p":["value"]. */
  if (tag_value(request, "#p", p, 65)) return 1;
  const char *at = strstr(request, "\"#p\":[\"");
  if (!at) return 0;
  at += strlen("\"#p\":[\"");
  const char *end = strchr(at, '"');
  if (!end || end - at >= 65) return 0;
  memcpy(p, at, (size_t)(end - at));
  p[end - at] = '\0';
  return 1;
}

/* Whether a filter's #p value and kinds select the event. */
static int filter_selects(const char *request, const StoredEvent *e) {
  char p[65];
  /* Only #p and kinds are applied. A request without a #p value selects nothing, and other members
     such as since have no effect on what the host hands over. */
  if (!filter_p_value(request, p)) return 0;
  if (strcmp(p, e->p_tag) != 0 || e->replaced) return 0;
  const char *kinds = strstr(request, "\"kinds\":[");
  /* No kinds list means that any kind will do. */
  if (!kinds) return 1;
  kinds += strlen("\"kinds\":[");
  while (*kinds && *kinds != ']') {
    char *next;
    unsigned long k = strtoul(kinds, &next, 10);
    if (k == e->kind) return 1;
    /* For [1059,30443] the first number ends at the comma and the walk resumes after it. Anything
       but a comma, the closing bracket included, ends the loop at the break, so text that is no
       number cannot make it spin. */
    kinds = *next == ',' ? next + 1 : next;
    if (next == kinds && *kinds != ',') break;
  }
  return 0;
}

/* ------------------------------------------------------------------ handles */

typedef struct {
  /* Method calls get clone_of(h); h itself goes to the free function in close_node and is then
     zeroed. */
  uint64_t h;
  char name[32];
  /* Read once in open_node, after start, and not refreshed while the node runs. */
  char subscription[1024];
  /* Index of the next relay slot to look at, so it also moves past events the filter does not
     select. */
  int delivered; /* relay events already handed to it */
  /* Highest created_at among the events handed over through the subscription; the restart test
     derives the expected since from it. */
  uint64_t max_created_at;
  /* Everything raised since open_node, kept as one terminated string, because the tests search and
     count over the whole history. */
  char events[EVENTS_CAP];
  size_t events_len;
} Node;

/* The defaults a host gets from kestrane_records.h, the Nostr transport
 * flag among them: what they seal must hold for every host that keeps them. */
static KestraneByteBuffer nostr_config(const char *user) {
  KestraneConfig c = kestrane_config_defaults("com.example.chat", user);
  /* Set explicitly, so the tests do not depend on whether the defaults turn these features on. */
  c.enable_nostr = 1;
  c.encryption_enabled = c.proactive_key_exchange = c.queue_until_session = c.require_encryption = 1;
  c.nostr_cold_contact_enabled = c.nostr_username_discovery_enabled = 1;
  return kestrane_config_buffer(&c);
}

/* An optional string result copied into out; 1 when present. */
static int optional_text(KestraneByteBuffer b, KestraneCallStatus *s, char *out, size_t cap) {
  /* A present string is a byte 1, a four-byte length and the text, so five bytes is the shortest:
     an empty string. A 64-character key takes 69. A failed call and an absent value both return 0
     with out empty. */
  int present = s->code == 0 && b.len >= 5 && b.data[0] == 1;
  out[0] = '\0';
  if (present) {
    size_t n = read_u32(b.data + 1);
    /* Longer text is cut to fit the buffer and its terminator. */
    if (n > cap - 1) n = cap - 1;
    memcpy(out, b.data + 5, n);
    out[n] = '\0';
  }
  if (s->code == 0) release(b);
  return present;
}

static int public_key(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_public_key(clone_of(h), &s);
  return optional_text(b, &s, out, cap);
}

static int subscription_filter(uint64_t h, const char *id, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b =
      hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_subscription_filter(clone_of(h), text(id), &s);
  return optional_text(b, &s, out, cap);
}

static int local_address(uint64_t h, char *out, size_t cap) {
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone_of(h), &s);
  return optional_text(b, &s, out, cap);
}

static void status_changed(uint64_t h, int up) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_nostr_status_changed(clone_of(h), (int8_t)up, &s);
  CHECK(s.code == 0, "nostr_status_changed(%d)", up);
}

static void process(uint64_t h) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(h), &s);
  CHECK(s.code == 0, "process");
}

static void collect_events(Node *n) {
  /* Static because of its size and shared by both nodes; it holds nothing between calls. */
  static char chunk[EVENTS_CAP];
  drain_events(n->h, chunk, sizeof chunk);
  size_t len = strlen(chunk);
  /* The extra byte is the terminator. A chunk that does not fit is left out whole, so the log
     stays a valid string. */
  if (n->events_len + len + 1 < sizeof n->events) {
    memcpy(n->events + n->events_len, chunk, len + 1);
    n->events_len += len;
  }
}

static void open_node(Node *n, const char *user, const char *root) {
  /* Empties the log, the cursor and the watermark as well, so a caller that restarts a node must
     save what it needs first and set delivered again afterwards. */
  memset(n, 0, sizeof *n);
  snprintf(n->name, sizeof n->name, "%s", user);
  KestraneCallStatus s = fresh_status();
  n->h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(nostr_config(user), &s);
  CHECK(s.code == 0 && n->h != 0, "constructing %s", user);
  /* Has to come before the subscription is read: test_without_mls shows that there is none until
     MLS is set up. The same root and user on a later open bring back the earlier identity. */
  initialize_file_store_mls(n->h, root, user, 0x4E);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(clone_of(n->h), &s);
  CHECK(s.code == 0, "start %s", user);
  CHECK(subscription_filter(n->h, user, n->subscription, sizeof n->subscription), "a subscription for %s", user);
}

static void close_node(Node *n) {
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_stop(clone_of(n->h), &s);
  CHECK(s.code == 0, "stop %s", n->name);
  /* After stop, because stopping itself raises events (the answer to a pending lookup), and before
     the free, while the handle can still be drained. */
  collect_events(n);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_close_file_stores(clone_of(n->h), &s);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(n->h, &s);
  /* The log and the other fields stay readable until the next open_node; the test reads alice's
     events after closing her. */
  n->h = 0;
}

/* Publishes what the node has to publish; returns the count. */
static int pull_events(Node *n) {
  int pulled = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_next_message(clone_of(n->h), &s);
    /* An error and an empty queue both end the loop; the byte 1 marks a present item. */
    if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
      if (s.code == 0) release(b);
      return pulled;
    }
    /* Three fields follow, each a four-byte length and its bytes: the item's id, the event's id
       and the frame. The bytes carry their length instead of a terminator, hence the %.*s below. */
    const uint8_t *p = b.data + 1;
    char id[256], event_id[80];
    size_t n_id = read_u32(p);
    snprintf(id, sizeof id, "%.*s", (int)n_id, (const char *)p + 4);
    p += 4 + n_id;
    size_t n_ev = read_u32(p);
    snprintf(event_id, sizeof event_id, "%.*s", (int)n_ev, (const char *)p + 4);
    p += 4 + n_ev;
    size_t n_frame = read_u32(p);
    /* The frame is read in place, so the buffer may be released only after this; relay_publish
       keeps its own copy. */
    StoredEvent *e = relay_publish((const char *)p + 4, n_frame);
    char stored_id[80] = "";
    if (e) json_string(e->json, "id", stored_id, sizeof stored_id);
    CHECK(e != NULL && strcmp(event_id, stored_id) == 0, "the item names its event's id");
    release(b);
    s = fresh_status();
    /* Confirms by the item's id, which was copied out of the buffer before its release. */
    hostbind_kestrane_hostbind_fn_method_kestrane_nostr_confirm_sent(clone_of(n->h), text(id), &s);
    ++pulled;
  }
}

/* Hands the node every stored event its subscription selects, once. */
static void deliver_subscription(Node *n) {
  /* The cursor moves on even when the filter refuses an event, so an event is considered once per
     node; later calls resume with what was stored since. */
  for (; n->delivered < relay_count; ++n->delivered) {
    StoredEvent *e = &relay[n->delivered];
    if (!filter_selects(n->subscription, e)) continue;
    char *content = event_content(e->json);
    size_t len = 0;
    uint8_t *data = b64_decode(content ? content : "", &len);
    KestraneCallStatus s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_nostr_message_received_at(
        clone_of(n->h), text(e->pubkey), bytes_value(data, len), e->created_at, &s);
    CHECK(s.code == 0, "%s takes a relay event", n->name);
    /* Only events that were handed over count, since the handle has not seen the others. */
    if (e->created_at > n->max_created_at) n->max_created_at = e->created_at;
    free(data);
    free(content);
  }
}

/* Totals over both nodes; the second counts kind 30443 events handed over as answers. */
static int queries_answered, key_package_answers;

/* Runs the node's queries against the stored events; 1 when one ran. */
static int run_queries(Node *n) {
  int ran = 0;
  for (;;) {
    KestraneCallStatus s = fresh_status();
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_next_query(clone_of(n->h), &s);
    if (s.code != 0 || b.len < 1 || b.data[0] != 1) {
      if (s.code == 0) release(b);
      return ran;
    }
    /* Two length-prefixed fields, the query's id and its filter. Both are copied with a
       terminator, so the buffer can go before the handle is called again. */
    const uint8_t *p = b.data + 1;
    size_t n_id = read_u32(p);
    char *query_id = (char *)calloc(n_id + 1, 1);
    memcpy(query_id, p + 4, n_id);
    p += 4 + n_id;
    size_t n_req = read_u32(p);
    char *request = (char *)calloc(n_req + 1, 1);
    memcpy(request, p + 4, n_req);
    release(b);
    /* Starts at the first slot, not at n->delivered: a query asks for what is already stored, and
       an answer goes in as whole event JSON instead of decoded content. */
    for (int i = 0; i < relay_count; ++i) {
      if (!filter_selects(request, &relay[i])) continue;
      if (relay[i].kind == 30443) ++key_package_answers;
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_nostr_query_event_received(clone_of(n->h), text(query_id),
                                                                              text(relay[i].json), &s);
      CHECK(s.code == 0, "%s takes a query answer", n->name);
    }
    s = fresh_status();
    /* Sent even when nothing matched, so that a query with no answer still ends. */
    hostbind_kestrane_hostbind_fn_method_kestrane_nostr_query_completed(clone_of(n->h), text(query_id), &s);
    ++queries_answered;
    ran = 1;
    free(query_id);
    free(request);
  }
}

/* A node's new events go to both nodes before its own queries run, so a frame arrives within the
   round. What it raises may show later: alice, second in the list, can reach bob in round r, but
   his log takes it up at his turn in round r + 1. Callers therefore allow spare rounds. */
static void pump(Node **nodes, int count, int rounds) {
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < count; ++i) {
      process(nodes[i]->h);
      pull_events(nodes[i]);
      for (int j = 0; j < count; ++j) deliver_subscription(nodes[j]);
      run_queries(nodes[i]);
      collect_events(nodes[i]);
    }
}

/* Sends; 1 and the id, or 0 and the error text. */
static int send_text_nostr(uint64_t h, const char *to, char *out, size_t cap) {
  Enc pr = {0};
  put_u32(&pr, 2); /* Medium */
  Enc none = {0};
  /* A single 0 byte is an absent optional value. */
  put_u8(&none, 0);
  KestraneCallStatus s = fresh_status();
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      clone_of(h), text(to), text(forbidden_text), done(&pr), done(&none), &s);
  if (s.code != 0) {
    error_text(&s, out, cap);
    return 0;
  }
  /* Success means the message was accepted, not delivered: the first send in test_over_nostr
     happens while the relays are down. */
  snprintf(out, cap, "%.*s", (int)id.len, (const char *)id.data);
  release(id);
  return 1;
}

/* Returns 1 when a lookup starts, 0 when one for the name is already in flight, and -1 with the
   error text when the call fails. */
static int resolve(uint64_t h, const char *name, char *err, size_t cap) {
  KestraneCallStatus s = fresh_status();
  int8_t r = hostbind_kestrane_hostbind_fn_method_kestrane_resolve_username(clone_of(h), text(name), &s);
  if (s.code != 0) {
    error_text(&s, err, cap);
    return -1;
  }
  return r;
}

/* The decoded content of a stored event opens under the secret. */
static int event_opens(const StoredEvent *e, const uint8_t secret[32]) {
  char *content = event_content(e->json);
  size_t len = 0;
  uint8_t *data = b64_decode(content ? content : "", &len);
  /* The event's own pubkey is the other half of the key agreement: a one-time key for kind 1059,
     the node's lasting key for kind 30443. Missing content decodes to length 0, which nip44_opens
     refuses. */
  int opens = nip44_opens(secret, e->pubkey, data, len);
  free(data);
  free(content);
  return opens;
}

typedef struct {
  int sealed;          /* kind-1059 frames to the node */
  int open_by_address; /* of them, those its address's key opens */
} FrameAudit;

/* The frames stored from `first` on that are addressed to the node, opened
 * as an outsider who knows only its address would try. */
static FrameAudit audit_frames_to(const Node *n, const char *address, int first) {
  FrameAudit a = {0, 0};
  char tag[65];
  uint8_t seal[32];
  CHECK(filter_p_value(n->subscription, tag), "%s's routing tag", n->name);
  /* Depends on the address alone, so one derivation serves the whole loop. */
  nip44_record_seal_secret(address, seal);
  for (int i = first; i < relay_count; ++i) {
    /* Matches the tag the node subscribes to. Replaced events are not filtered out, since an
       outsider may have kept them. */
    if (relay[i].kind != 1059 || strcmp(relay[i].p_tag, tag) != 0) continue;
    ++a.sealed;
    a.open_by_address += event_opens(&relay[i], seal);
  }
  return a;
}

/* Pumps until both nodes raised the event kind, at most `rounds` rounds; 1 when they did. */
static int pump_until_both(Node **nodes, const char *type, int rounds) {
  char pattern[96];
  snprintf(pattern, sizeof pattern, "\"type\":\"%s\"", type);
  for (int r = 0; r < rounds; ++r) {
    /* Checked before pumping, so events already in the logs cost no round. The logs are
       cumulative, so an older event of this type satisfies it too. */
    if (strstr(nodes[0]->events, pattern) && strstr(nodes[1]->events, pattern)) return 1;
    pump(nodes, 2, 1);
  }
  /* Looks once more, because the last round's events arrive after the loop's final check. */
  return strstr(nodes[0]->events, pattern) && strstr(nodes[1]->events, pattern);
}

/* ------------------------------------------------------------------ tests */

static void test_without_mls(void) {
  KestraneCallStatus s = fresh_status();
  /* Neither initialize_file_store_mls nor start is called on this handle. */
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(nostr_config("nomls"), &s);
  CHECK(s.code == 0, "constructing a handle without MLS");
  char out[256];
  CHECK(!public_key(h, out, sizeof out), "no Nostr key before MLS");
  CHECK(!subscription_filter(h, "s", out, sizeof out), "no subscription before MLS");
  s = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_next_query(clone_of(h), &s);
  /* An absent optional result is exactly one byte, 0. */
  CHECK(s.code == 0 && b.len == 1 && b.data[0] == 0, "no query before MLS");
  release(b);
  /* Brings the relays up first, so that the empty queue below cannot be put down to a missing
     connection. */
  status_changed(h, 1);
  s = fresh_status();
  b = hostbind_kestrane_hostbind_fn_method_kestrane_nostr_get_next_message(clone_of(h), &s);
  CHECK(s.code == 0 && b.len == 1 && b.data[0] == 0, "nothing to publish before MLS");
  release(b);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_nostr_message_received(clone_of(h), text("ab"),
                                                                      bytes_value("not a frame", 11), &s);
  CHECK(s.code == 0, "a feed before MLS succeeds");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_nostr_query_event_received(clone_of(h), text("q"), text("{}"), &s);
  CHECK(s.code == 0, "a query answer before MLS succeeds");
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_nostr_send_failed(clone_of(h), text("x"), &s);
  CHECK(s.code == 0, "a failure report before MLS succeeds");
  char err[512];
  /* Unlike the feeds above, which succeed quietly, a lookup before MLS must fail with a message
     the host can show. */
  CHECK(resolve(h, "someone", err, sizeof err) == -1 && strstr(err, "Username discovery is disabled") != NULL,
        "resolve_username before MLS: %s", err);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
}

static void test_over_nostr(const char *root) {
  /* Each Node holds a megabyte of log, too much for the stack. */
  static Node alice, bob;
  open_node(&alice, "alice", root);
  open_node(&bob, "bobby", root);
  /* Bob first: his slots are on the relay before alice's first query runs. */
  Node *nodes[2] = {&bob, &alice};
  /* Larger than the 64 characters expected, so an overlong key would show in strlen instead of
     being cut to the right length. */
  char alice_key[80], bob_key[80], bob_address[128];
  CHECK(public_key(alice.h, alice_key, sizeof alice_key) && strlen(alice_key) == 64, "alice's Nostr key");
  CHECK(public_key(bob.h, bob_key, sizeof bob_key) && strlen(bob_key) == 64, "bob's Nostr key");
  CHECK(local_address(bob.h, bob_address, sizeof bob_address), "bob's address");

  /* Alice knows only bob's address. Nothing drains while the relays are down. */
  char id[128];
  CHECK(send_text_nostr(alice.h, bob_address, id, sizeof id), "a send to an address only: %s", id);
  /* Gives both handles the chance to queue something, so the zero below speaks for the connection
     state and not for idle handles. */
  for (int i = 0; i < 2; ++i) process(nodes[i]->h);
  CHECK(pull_events(&alice) == 0 && pull_events(&bob) == 0, "nothing drains before the relays are up");

  status_changed(alice.h, 1);
  /* Repeated on purpose: a second report of the same state must raise its own event, hence the
     count of 2. */
  status_changed(alice.h, 1);
  status_changed(bob.h, 1);
  collect_events(&alice);
  CHECK(count_of(alice.events, "\"reason\":\"Connected to Nostr relays\"") == 2, "two connect reports: %s",
        alice.events);
  CHECK(pump_until_both(nodes, "secure_session_established", 12), "the session stands on both sides: %s / %s",
        alice.events, bob.events);
  /* Frames before this index may be sealed to the address's key, as a first contact has to be; the
     audits start here. */
  const int confirmed_at = relay_count;
  pump(nodes, 2, 4);

  CHECK(key_package_answers > 0, "bob's published key packages answered alice's query");
  CHECK(strstr(bob.events, "\"type\":\"message_received\"") != NULL && strstr(bob.events, forbidden_text) != NULL,
        "bob got the message: %s", bob.events);
  CHECK(sealed_frames > 0 && bad_kinds == 0 && reused_authors == 0, "frames: %d sealed, %d bad kinds, %d reused authors",
        sealed_frames, bad_kinds, reused_authors);
  CHECK(plaintext_seen == 0, "no event carries the message text");
  CHECK(count_of(bob.events, "\"type\":\"neighbor_discovered\"") == 1 &&
            strstr(bob.events, "\"transport\":\"Nostr\"") != NULL,
        "alice became bob's Nostr neighbour once her frames were admitted: %s", bob.events);
  /* Bytes that decode to nothing: taken, and nobody becomes a neighbour. */
  KestraneCallStatus junk = fresh_status();
  /* Sent under alice's real key, so it is the content and not the sender that is unknown. */
  hostbind_kestrane_hostbind_fn_method_kestrane_nostr_message_received(clone_of(bob.h), text(alice_key),
                                                                      bytes_value("{\"x\":1}", 7), &junk);
  CHECK(junk.code == 0, "an undecodable frame is not an error");
  collect_events(&bob);
  CHECK(count_of(bob.events, "\"type\":\"neighbor_discovered\"") == 1, "no neighbour from an undecodable frame");
  /* The reuse counter alone would miss a frame signed once with a lasting key; this compares
     against both of them. */
  for (int i = 0; i < relay_count; ++i)
    if (relay[i].kind == 1059)
      CHECK(strcmp(relay[i].pubkey, alice_key) != 0 && strcmp(relay[i].pubkey, bob_key) != 0,
            "a sealed frame's author is one-time");

  /* Bob answers. From the confirmation on, every frame is sealed to the key
   * its recipient announced: none opens with the key of its address. */
  char alice_address[128];
  CHECK(local_address(alice.h, alice_address, sizeof alice_address), "alice's address");
  CHECK(send_text_nostr(bob.h, alice_address, id, sizeof id), "bob answers: %s", id);
  pump(nodes, 2, 4);
  CHECK(count_of(alice.events, "\"type\":\"message_received\"") == 1, "alice got the answer: %s", alice.events);
  FrameAudit to_bob = audit_frames_to(&bob, bob_address, confirmed_at);
  FrameAudit to_alice = audit_frames_to(&alice, alice_address, confirmed_at);
  /* Without frames in both directions the zero counts checked next would prove nothing. */
  CHECK(to_bob.sealed > 0 && to_alice.sealed > 0, "frames both ways after the confirmation: %d to bob, %d to alice",
        to_bob.sealed, to_alice.sealed);
  CHECK(to_bob.open_by_address == 0 && to_alice.open_by_address == 0,
        "no frame after the confirmation opens with the address's key: %d of %d to bob, %d of %d to alice",
        to_bob.open_by_address, to_bob.sealed, to_alice.open_by_address, to_alice.sealed);
  /* The outsider's check itself: bob's key packages are published sealed to his address's key. */
  uint8_t bob_seal[32];
  /* Shows that the derivation and event_opens can succeed; if they never opened anything, the
     zeros above would be empty evidence. */
  nip44_record_seal_secret(bob_address, bob_seal);
  int records_opened = 0;
  for (int i = 0; i < relay_count; ++i)
    if (relay[i].kind == 30443 && strcmp(relay[i].pubkey, bob_key) == 0) records_opened += event_opens(&relay[i], bob_seal);
  CHECK(records_opened > 0, "an outsider opens bob's published key packages with his address's key");

  /* The username claim of bob's profile, resolved by alice exactly once. */
  int claims = 0;
  for (int i = 0; i < relay_count; ++i)
    if (relay[i].kind == 30777 && strcmp(relay[i].pubkey, bob_key) == 0) ++claims;
  CHECK(claims > 0, "bob published his claim");
  char err[512];
  CHECK(resolve(alice.h, "bobby", err, sizeof err) == 1, "resolve bobby: %s", err);
  /* Nothing is pumped between the two calls, so the first lookup is still open. */
  CHECK(resolve(alice.h, "bobby", err, sizeof err) == 0, "a second lookup in flight answers false");
  pump(nodes, 2, 2);
  CHECK(count_of(alice.events, "\"type\":\"username_resolved\"") == 1, "one answer: %s", alice.events);
  CHECK(strstr(alice.events, bob_address) != NULL, "the answer names bob's address");
  CHECK(resolve(alice.h, "nobody-here", err, sizeof err) == 1, "resolve an unknown name: %s", err);
  pump(nodes, 2, 1);
  CHECK(count_of(alice.events, "\"type\":\"username_resolved\"") == 2, "the unknown name is answered");
  /* No pump follows before close_node, so this lookup is pending when alice stops and must produce
     the third username_resolved. */
  CHECK(resolve(alice.h, "not-asked-yet", err, sizeof err) == 1, "a lookup the relay never sees: %s", err);

  /* Publication slots: five key packages of bob, under stable d tags. */
  char slots_before[8][65];
  int slot_count = 0;
  /* Replaced events are skipped, so a d tag published twice counts as one slot. */
  for (int i = 0; i < relay_count && slot_count < 8; ++i)
    if (relay[i].kind == 30443 && !relay[i].replaced && strcmp(relay[i].pubkey, bob_key) == 0)
      memcpy(slots_before[slot_count++], relay[i].d_tag, 65);
  CHECK(slot_count == 5, "bob keeps five slots published: %d", slot_count);

  /* Restart both. Bob: same Nostr key, the watermark's since rule, the same slots. */
  uint64_t watermark = bob.max_created_at;
  const int alice_delivered = alice.delivered;
  close_node(&alice);
  CHECK(count_of(alice.events, "\"type\":\"username_resolved\"") == 3, "stop answers the pending lookup");
  close_node(&bob);
  open_node(&bob, "bobby", root);
  /* The host's filter ignores since, so without this the restarted handle would be fed the whole
     relay again. */
  bob.delivered = relay_count;
  char again[80];
  CHECK(public_key(bob.h, again, sizeof again) && strcmp(again, bob_key) == 0, "the Nostr key survives a restart");
  char since[32];
  /* With a watermark of 1700000000 the filter must contain "since":1699996100. */
  snprintf(since, sizeof since, "\"since\":%llu", (unsigned long long)(watermark - 3900));
  CHECK(watermark > 0 && strstr(bob.subscription, since) != NULL, "since = watermark - 3900: %s (%s)",
        bob.subscription, since);
  status_changed(bob.h, 1);
  int first = relay_count;
  /* Alice is closed and her handle is 0, so bob has to be pumped alone. */
  Node *only_bob[1] = {&bob};
  pump(only_bob, 1, 1);
  int republished = 0;
  for (int i = first; i < relay_count; ++i)
    if (relay[i].kind == 30443)
      for (int j = 0; j < slot_count; ++j)
        if (strcmp(relay[i].d_tag, slots_before[j]) == 0) ++republished;
  /* Equality means each saved d tag was published once in that single round; a new d tag in place
     of an old one would leave the count short. */
  CHECK(republished == slot_count, "the restarted slots publish under their ids: %d", republished);

  /* The keys each announced before the restart still seal what the other sends. */
  open_node(&alice, "alice", root);
  /* Resumes where she stopped, so events stored while she was down are still handed to her. */
  alice.delivered = alice_delivered;
  status_changed(alice.h, 1);
  /* Taken before both sends, so the audits below cover what the restarted handles send each other
     and not what bob published alone. */
  const int restarted_at = relay_count;
  CHECK(send_text_nostr(alice.h, bob_address, id, sizeof id), "alice sends after the restart: %s", id);
  CHECK(send_text_nostr(bob.h, alice_address, id, sizeof id), "bob sends after the restart: %s", id);
  pump(nodes, 2, 4);
  /* open_node emptied both logs, so these matches can only come from after the restart. */
  CHECK(strstr(bob.events, "\"type\":\"message_received\"") && strstr(alice.events, "\"type\":\"message_received\""),
        "both messages arrive after the restart: %s / %s", alice.events, bob.events);
  to_bob = audit_frames_to(&bob, bob_address, restarted_at);
  to_alice = audit_frames_to(&alice, alice_address, restarted_at);
  CHECK(to_bob.sealed > 0 && to_alice.sealed > 0, "frames both ways after the restart: %d to bob, %d to alice",
        to_bob.sealed, to_alice.sealed);
  CHECK(to_bob.open_by_address == 0 && to_alice.open_by_address == 0,
        "no frame after the restart opens with the address's key: %d of %d to bob, %d of %d to alice",
        to_bob.open_by_address, to_bob.sealed, to_alice.open_by_address, to_alice.sealed);
  /* A full relay refuses events, so staying below the cap shows that none was refused for lack of
     room. */
  CHECK(relay_count < MAX_EVENTS, "the relay kept every event: %d", relay_count);
  close_node(&alice);
  close_node(&bob);
}

int main(void) {
  /* An array and not a pointer to a literal, because mkdtemp writes the final name over the X
     characters. */
  char root[] = "/tmp/kestrane-c-host-nostr-XXXXXX";
  if (!mkdtemp(root)) {
    fprintf(stderr, "mkdtemp failed\n");
    return 1;
  }
  /* Publishes nothing, so the relay and its counters are still empty for the next test. */
  test_without_mls();
  test_over_nostr(root);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  /* A failed cleanup is reported but does not change the exit code, which depends on the checks
     alone. */
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
