/* examples/kestrane_records.h against the library, through the public
 * header: every record it writes lands field by field where the header
 * says (read back, or refused by a rule that names the field), and an
 * event far larger than any fixed buffer comes out whole. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "kestrane_records.h"

#include <stdlib.h>
#include <string.h>

/* Holds the text of the latest failure, written by records_handle, succeeded and first_event and
   printed by the checks. Each of those calls may overwrite it, so a test has to look at it before
   making the next one. */
static char records_error[2048];
/* Set by succeeded alone. A failure in records_handle fills records_error but leaves this code as
   it was. */
static int records_code;

/* The defaults with one link on, as a handle needs. */
static KestraneConfig records_config(const char *user) {
  KestraneConfig c = kestrane_config_defaults("com.example.records", user);
  c.enable_ble = 1;
  return c;
}

/* Turns every kind of constructor failure into 0, with the reason left in records_error. A nonzero
   result belongs to the caller, who ends it with records_free. */
static uint64_t records_handle(const KestraneConfig *c) {
  KestraneCallStatus st = fresh_status();
  uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(kestrane_config_buffer(c), &st);
  return kestrane_failure(&st, records_error, sizeof records_error) == KESTRANE_CALL_SUCCESS ? h : 0;
}

static void records_free(uint64_t h) {
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(h, &st);
}

/* The call's failure text into records_error; 1 when it succeeded. */
static int succeeded(KestraneCallStatus *st) {
  /* The tests hand the same status to the next call after a refusal, without a fresh_status
     between, so they depend on kestrane_failure leaving it fit for reuse. */
  records_code = kestrane_failure(st, records_error, sizeof records_error);
  return records_code == KESTRANE_CALL_SUCCESS;
}

/* Works in two halves: a good configuration whose relay settings are read back from the live
   handle, then custody sections that the constructor must refuse. */
static void test_configuration(void) {
  KestraneConfig c = records_config("alice");
  c.mesh_relay.max_ttl = kestrane_u8(6);
  c.mesh_relay.fanout = kestrane_u64(2);
  /* Zero is written here as a present value, which is not the same as leaving the field out and
     getting the default. */
  c.mesh_relay.jitter_min_ms = kestrane_u64(0);
  c.mesh_relay.jitter_max_ms = kestrane_u64(5);
  c.mesh_relay.activity_idle_windows = kestrane_u32(4);
  /* The custody settings are not read back in this half; what is tested is that the constructor
     accepts them. */
  c.custody.enabled = kestrane_bool(1);
  c.custody.overflow_policy = KESTRANE_OVERFLOW_POLICY_DROP_NEWEST;
  uint64_t h = records_handle(&c);
  CHECK(h != 0, "a configuration with relay and custody settings: %s", records_error);
  if (!h) return;
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_mesh_relay_tunables(kestrane_ref(h), &st);
  CHECK(succeeded(&st), "get_mesh_relay_tunables: %s", records_error);
  KestraneReader r = kestrane_reader(b);
  /* The reader moves forward with each get, so these reads must keep the record's order. C
     finishes one initialiser in a declaration before the next, which is why they can share a line;
     as arguments of one call their order would be unspecified. */
  const uint8_t max_ttl = kestrane_get_u8(&r), dense_max_ttl = kestrane_get_u8(&r);
  const uint64_t fanout = kestrane_get_u64(&r), queue_capacity = kestrane_get_u64(&r);
  const uint64_t jitter_min = kestrane_get_u64(&r), jitter_max = kestrane_get_u64(&r);
  /* Fields the test does not compare still have to be read to move the cursor. These four floats
     and the four reads after them cover 44 bytes, which with the 34 before them puts the idle
     windows at byte 78. */
  for (int i = 0; i < 4; ++i) (void)kestrane_get_f32(&r);
  (void)kestrane_get_u64(&r);
  (void)kestrane_get_f32(&r);
  (void)kestrane_get_u64(&r);
  (void)kestrane_get_u64(&r);
  /* Set through a 32-bit option but reported as 64 bits; reading it as a u32 would take the wrong
     half of the value. */
  const uint64_t idle_windows = kestrane_get_u64(&r);
  /* The bad flag is looked at once, after the last read, and stands for all of them. The values 5
     and 256 are the ones this test never set, so they show that its own settings did not spill
     into neighbouring fields. */
  CHECK(!r.bad && max_ttl == 6 && dense_max_ttl == 5 && fanout == 2 && queue_capacity == 256 && jitter_min == 0 &&
            jitter_max == 5 && idle_windows == 4,
        "the relay settings as set, the rest at their defaults: ttl %u/%u fanout %llu queue %llu jitter %llu-%llu "
        "idle %llu",
        max_ttl, dense_max_ttl, (unsigned long long)fanout, (unsigned long long)queue_capacity,
        (unsigned long long)jitter_min, (unsigned long long)jitter_max, (unsigned long long)idle_windows);
  kestrane_release(b);
  records_free(h);

  /* Refusals that name the field written: the second and the last ones. */
  static const struct {
    const char *name;
    /* Designated initialisers leave the unnamed options zeroed, meaning absent. The first row
       gives a hold time that is present but 0; the second gives an entry limit of 4 with no byte
       limit, which breaks the rule that ties the two together. */
    KestraneCustodyConfig custody;
    const char *text;
  } refused[] = {
      {"hold_ms", {.hold_ms = {1, 0}}, "custody.hold_ms must be greater than 0"},
      {"the stranger dials", {.enabled = {1, 1}, .stranger_max_entries = {1, 4}},
       "custody.stranger_max_entries and custody.stranger_max_bytes must be both zero"},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* Each row starts from good defaults and replaces the custody section whole, so a refusal can
       only come from that row's values. */
    KestraneConfig bad = records_config("alice");
    bad.custody = refused[i].custody;
    h = records_handle(&bad);
    CHECK(h == 0 && strstr(records_error, refused[i].text) != NULL, "custody %s refused: %s", refused[i].name,
          records_error);
    /* Reached only when a bad configuration was accepted: the check has failed by then, and the
       handle still has to be freed. */
    if (h) records_free(h);
  }
}

/* One handle, never started, takes every update in turn, so a refused record must also leave it
   able to accept the good one that follows. */
static void test_tunables(void) {
  KestraneConfig c = records_config("alice");
  uint64_t h = records_handle(&c);
  CHECK(h != 0, "a default handle: %s", records_error);
  if (!h) return;
  KestraneCallStatus st = fresh_status();

  KestraneAckConfig ack = {30000, 0};
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(kestrane_ref(h), kestrane_ack_config_buffer(&ack), &st);
  CHECK(!succeeded(&st) && strstr(records_error, "ack.max_pending_acks") != NULL, "ack refused: %s", records_error);
  /* Only this field changes between the refused record and the accepted one, which pins the
     refusal on the zero. */
  ack.max_pending_acks = 100;
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(kestrane_ref(h), kestrane_ack_config_buffer(&ack), &st);
  CHECK(succeeded(&st), "ack taken: %s", records_error);

  /* The first row has an initial delay of 10 above a maximum of 5, the second a multiplier of 0.5,
     the third a pending lifetime of 0. The last differs from the third only in that lifetime,
     60000, and is taken. */
  static const struct {
    KestraneRetryConfig retry;
    const char *text; /* NULL: taken */
  } retries[] = {
      {{3, 10, 5, 2.0f, 86400000, 60000, 1}, "retry.initial_delay_ms must be <= retry.max_delay_ms"},
      {{3, 100, 1000, 0.5f, 86400000, 60000, 1}, "retry.backoff_multiplier"},
      {{3, 100, 1000, 2.0f, 86400000, 0, 1}, "retry.pending_message_max_lifetime_ms"},
      {{3, 100, 1000, 2.0f, 86400000, 60000, 1}, NULL},
  };
  for (size_t i = 0; i < sizeof retries / sizeof retries[0]; ++i) {
    hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(
        kestrane_ref(h), kestrane_retry_config_buffer(&retries[i].retry), &st);
    const int ok = succeeded(&st);
    /* With a text, the call must fail and the error must contain it; with NULL, the call must
       succeed. */
    CHECK(retries[i].text ? !ok && strstr(records_error, retries[i].text) != NULL : ok, "retry case %zu: %s", i,
          records_error);
  }

  KestraneDedupConfig dedup = {4000, 3600};
  hostbind_kestrane_hostbind_fn_method_kestrane_update_dedup_config(kestrane_ref(h),
                                                                    kestrane_dedup_config_buffer(&dedup), &st);
  CHECK(succeeded(&st), "dedup taken: %s", records_error);

  /* The record to read into starts at zero, so 40, enabled and high priority can only have come
     from the library. */
  KestraneRelayConfig relay = {40, 1, KESTRANE_RELAY_PRIORITY_HIGH}, back = {0, 0, 0};
  hostbind_kestrane_hostbind_fn_method_kestrane_update_relay_config(kestrane_ref(h),
                                                                    kestrane_relay_config_buffer(&relay), &st);
  CHECK(succeeded(&st), "relay taken: %s", records_error);
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_relay_config(kestrane_ref(h), &st);
  CHECK(succeeded(&st) && kestrane_read_relay_config(b, &back) && back.battery_threshold == 40 && back.relay_enabled &&
            back.priority == KESTRANE_RELAY_PRIORITY_HIGH,
        "relay read back: %u %d %u", back.battery_threshold, back.relay_enabled, back.priority);
  kestrane_release(b);

  /* The router's record, read, changed in a few fields and written whole. */
  KestraneDorsConfig dors = {0}, again = {0};
  b = hostbind_kestrane_hostbind_fn_method_kestrane_get_dors_config(kestrane_ref(h), &st);
  CHECK(succeeded(&st) && kestrane_read_dors_config(b, &dors), "get_dors_config: %s", records_error);
  kestrane_release(b);
  /* Added to the value just read, so the record written differs from the stored one whatever the
     default is. */
  dors.cooldown_secs += 7;
  /* A negative value tests the sign across the 16-bit field: -91 travels as the bytes ff a5. */
  dors.poor_signal_rssi_dbm = -91;
  dors.congestion_clear_ratio = 0.25f;
  dors.link_capacity = 3;
  hostbind_kestrane_hostbind_fn_method_kestrane_update_dors_config(kestrane_ref(h), kestrane_dors_config_buffer(&dors),
                                                                   &st);
  CHECK(succeeded(&st), "update_dors_config: %s", records_error);
  b = hostbind_kestrane_hostbind_fn_method_kestrane_get_dors_config(kestrane_ref(h), &st);
  CHECK(succeeded(&st) && kestrane_read_dors_config(b, &again), "get_dors_config again: %s", records_error);
  kestrane_release(b);
  /* The two records are compared in encoded form because a memcmp of the structs would also
     compare padding bytes. The separate test for -91 catches an encoder that gets both sides wrong
     in the same way. */
  KestraneByteBuffer x = kestrane_dors_config_buffer(&dors), y = kestrane_dors_config_buffer(&again);
  CHECK(x.len == y.len && memcmp(x.data, y.data, (size_t)x.len) == 0 && again.poor_signal_rssi_dbm == -91,
        "the router's record reads back as written");
  /* These two buffers were never passed to a library call, so the test releases them itself,
     unlike the ones built inside a call's arguments. */
  kestrane_release(x);
  kestrane_release(y);
  records_free(h);
}

static void test_telemetry(void) {
  KestraneConfig c = records_config("alice");
  uint64_t h = records_handle(&c);
  CHECK(h != 0, "a default handle: %s", records_error);
  if (!h) return;
  KestraneCallStatus st = fresh_status();
  static const struct {
    /* Each option is a presence flag and a value: {1, 999} is a present 999, {0, 0} is absent.
       Each row therefore has one offending field. */
    KestraneOptU64 flush_interval_ms, max_batch_bytes;
    const char *text;
  } refused[] = {
      {{1, 999}, {0, 0}, "telemetry config invalid: flush_interval_ms"},
      {{0, 0}, {1, 0}, "telemetry config invalid: max_batch_bytes"},
  };
  KestraneTelemetryConfig t = {0};
  t.api_key = "key-123";
  t.app_id = "com.example.records";
  t.os = KESTRANE_TELEMETRY_OS_LINUX;
  t.os_major = 6;
  t.app_version = "1.2.3";
  t.mls_verbosity = KESTRANE_MLS_VERBOSITY_OFF;
  t.mls_events_unthrottled = kestrane_bool(0);
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* Both fields are set on every pass, so the bad interval of the first row does not carry over
       into the second. */
    t.flush_interval_ms = refused[i].flush_interval_ms;
    t.max_batch_bytes = refused[i].max_batch_bytes;
    hostbind_kestrane_hostbind_fn_method_kestrane_enable_telemetry(kestrane_ref(h), kestrane_telemetry_config_buffer(&t),
                                                                   kestrane_enum(KESTRANE_APP_STATE_FOREGROUND), &st);
    CHECK(!succeeded(&st) && strstr(records_error, refused[i].text) != NULL, "telemetry refused: %s", records_error);
  }
  /* The last refused row left a present 0 in the batch size, so both fields need good values
     before telemetry can be enabled. */
  t.flush_interval_ms = kestrane_u64(60000);
  t.max_batch_bytes = kestrane_u64(2000);
  hostbind_kestrane_hostbind_fn_method_kestrane_enable_telemetry(kestrane_ref(h), kestrane_telemetry_config_buffer(&t),
                                                                 kestrane_enum(KESTRANE_APP_STATE_FOREGROUND), &st);
  CHECK(succeeded(&st), "telemetry enabled: %s", records_error);
  hostbind_kestrane_hostbind_fn_method_kestrane_disable_telemetry(kestrane_ref(h), &st);
  CHECK(succeeded(&st), "telemetry disabled: %s", records_error);
  records_free(h);
}

/* Builds a device whose frames leave over the Internet link, where carry picks them up. The link
   is reported up only after start, and the caller frees the handle. */
static uint64_t internet_device(const char *user) {
  KestraneConfig c = kestrane_config_defaults("com.example.records", user);
  c.enable_internet = 1;
  c.rich_messages_enabled = 1;
  uint64_t h = records_handle(&c);
  CHECK(h != 0, "%s: %s", user, records_error);
  KestraneCallStatus st = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_start(kestrane_ref(h), &st);
  CHECK(succeeded(&st), "start %s: %s", user, records_error);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(kestrane_ref(h), 1, &st);
  CHECK(succeeded(&st), "%s online: %s", user, records_error);
  return h;
}

/* The host as the relay: the sender's next Internet frame, to the recipient. */
static void carry(uint64_t from, const char *from_name, uint64_t to) {
  KestraneCallStatus st = fresh_status();
  KestraneByteBuffer out = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(kestrane_ref(from), &st);
  CHECK(succeeded(&st), "internet_get_next_message: %s", records_error);
  KestraneReader r = kestrane_reader(out);
  char frame_id[64], recipient[64];
  size_t n = 0;
  /* The record opens with a presence flag; the frame id, recipient and bytes follow only when it
     is set, and must be read in that order. */
  CHECK(kestrane_get_present(&r), "a frame to carry");
  kestrane_get_string(&r, frame_id, sizeof frame_id);
  /* Read to step past it: the frame goes to the handle the caller chose, whatever name stands
     here. */
  kestrane_get_string(&r, recipient, sizeof recipient);
  const uint8_t *frame = kestrane_get_bytes(&r, &n);
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(kestrane_ref(to), kestrane_text(from_name),
                                                                           kestrane_bytes_value(frame, n), &st);
  CHECK(succeeded(&st), "internet_message_received: %s", records_error);
  /* Uses the id from the sender's own record to report that frame as sent. The record is released
     last, as the id and frame were read from it. */
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(kestrane_ref(from), kestrane_text(frame_id), &st);
  kestrane_release(out);
}

/* The first event of the kind in the queue, whole (malloc'd), draining the rest. */
static char *first_event(uint64_t h, const char *kind) {
  char *found = NULL, *event, type[64];
  while ((event = kestrane_next_event(h, records_error, sizeof records_error)) != NULL) {
    kestrane_json_string(event, "type", type, sizeof type);
    /* The first match is kept and passes to the caller to free; all other events are freed here.
       Emptying the queue means that a later search for the same kind cannot find an old event. */
    if (!found && strcmp(type, kind) == 0)
      found = event;
    else
      free(event);
  }
  return found;
}

/* Sends a rich message and then a very large one from alice to bob, carrying each frame by hand.
   The refused sends come first and must queue nothing, since carry takes just the next frame. */
static void test_messages(void) {
  uint64_t alice = internet_device("alice"), bob = internet_device("bob");
  if (!alice || !bob) return;
  KestraneCallStatus st = fresh_status();

  KestraneReplyContext reply = {"alice", "the quoted line", {1, 1700000000000LL}, NULL, "text"};
  KestraneForwardInfo forward = {"carol", "0b1c6a8e-3d4f-4a5b-9c6d-7e8f90a1b2c3", 1700000000001LL, 2};
  KestraneMediaMetadata media = {0};
  media.mime_type = "image/png";
  media.file_name = "cat.png";
  media.file_size = 1234;
  media.width = kestrane_u32(640);
  media.sticker_kind = "static";
  KestraneRichMessageOptions options = {KESTRANE_MESSAGE_PRIORITY_HIGH, NULL, KESTRANE_CONTENT_TYPE_IMAGE, &reply,
                                        &media, &forward, NULL};
  /* The nested records are checked before anything else runs. */
  KestraneReplyContext bad_reply = reply;
  /* The bad records are copies, so each row below can pair one bad record with a good one. */
  bad_reply.sender = "";
  KestraneForwardInfo bad_forward = forward;
  bad_forward.original_message_id = "not-a-uuid";
  /* Not static like the other tables: it holds addresses of local variables, which are not
     constant expressions in C. */
  const struct {
    const KestraneReplyContext *reply;
    const KestraneForwardInfo *forward;
    const char *text;
  } malformed[] = {{&bad_reply, &forward, "sender"}, {&reply, &bad_forward, "original_message_id"}};
  for (size_t i = 0; i < sizeof malformed / sizeof malformed[0]; ++i) {
    KestraneRichMessageOptions o = options;
    o.reply_context = malformed[i].reply;
    o.forward_info = malformed[i].forward;
    KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message_rich(
        kestrane_ref(alice), kestrane_text("bob"), kestrane_text("rich hello"), kestrane_rich_message_options_buffer(&o),
        &st);
    /* The code is compared as well as the text, because a failure of another kind would also count
       as not succeeded. */
    CHECK(!succeeded(&st) && records_code == KESTRANE_CALL_ERROR && strstr(records_error, malformed[i].text) != NULL,
          "malformed record %zu refused as the caller's fault: %d %s", i, records_code, records_error);
    (void)id;
  }
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message_rich(
      kestrane_ref(alice), kestrane_text("bob"), kestrane_text("rich hello"),
      kestrane_rich_message_options_buffer(&options), &st);
  CHECK(succeeded(&st), "send_message_rich: %s", records_error);
  kestrane_release(id);
  /* The sender's own event shows the priority written first. */
  char *event = first_event(alice, "message_sent");
  CHECK(event && strstr(event, "\"priority\":\"high\""), "the priority as written: %s", event ? event : "none");
  free(event);
  carry(alice, "alice", bob);
  event = first_event(bob, "message_received");
  char text[256];
  CHECK(event && kestrane_json_string(event, "content_type", text, sizeof text) && strcmp(text, "image") == 0,
        "bob got it as an image: %s", event ? event : "none");
  free(event);

  /* A text well past any fixed event buffer comes out whole. */
  enum { BIG = 200000 };
  char *big = (char *)malloc(BIG + 1);
  /* Plain letters need no JSON escapes, so the text stands in the event byte for byte and can be
     compared directly. The repeating alphabet also reveals a lost or shifted piece unless its
     length is a multiple of 26. */
  for (int i = 0; i < BIG; ++i) big[i] = (char)('a' + i % 26);
  big[BIG] = '\0';
  id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(kestrane_ref(alice), kestrane_text("bob"),
                                                                 kestrane_text(big),
                                                                 kestrane_priority(KESTRANE_MESSAGE_PRIORITY_MEDIUM),
                                                                 kestrane_optional_text(NULL), &st);
  CHECK(succeeded(&st), "a 200,000-byte message: %s", records_error);
  kestrane_release(id);
  carry(alice, "alice", bob);
  event = first_event(bob, "message_received");
  CHECK(event != NULL && strlen(event) > BIG, "the event is whole: %zu bytes", event ? strlen(event) : 0);
  if (event) {
    /* Points into the event at the opening quote of the value, so the text fills positions 1 to
       200000 and the closing quote is at 200001. The event must outlive this pointer. */
    const char *content = kestrane_json_member(event, "content");
    CHECK(content && strncmp(content + 1, big, BIG) == 0 && content[BIG + 1] == '"', "its content is the whole text");
    free(event);
  }
  free(big);
  records_free(alice);
  records_free(bob);
}

/* kestrane_json_string decodes every JSON escape into UTF-8; a lone
 * surrogate becomes U+FFFD; a malformed escape makes the member unreadable;
 * a cut keeps whole characters. */
static void test_json_escapes(void) {
  static const struct {
    const char *json;
    /* The capacity includes the terminator. With 4, the two bytes of U+00E9 fit but the three of
       U+20AC do not, so only the first is kept; with 5, "ab" stays and the four-byte character
       after it is dropped whole. */
    size_t cap;
    int ok;
    /* The pair d83d de00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, four bytes in UTF-8. When a
       high surrogate is followed by another, the first becomes U+FFFD and the second can still
       pair. Unreadable members must leave an empty string. */
    const char *want;
  } rows[] = {
      {"{\"s\":\"plain\"}", 64, 1, "plain"},
      {"{\"s\":\"q\\\"b\\\\s\\/e\"}", 64, 1, "q\"b\\s/e"},
      {"{\"s\":\"\\b\\f\\n\\r\\t\"}", 64, 1, "\b\f\n\r\t"},
      {"{\"s\":\"\\u0041\\u001f\"}", 64, 1, "A\x1f"},
      {"{\"s\":\"\\u00e9\\u00E9\"}", 64, 1, "\xc3\xa9\xc3\xa9"},
      {"{\"s\":\"\\u20ac\"}", 64, 1, "\xe2\x82\xac"},
      {"{\"s\":\"\\ud83d\\ude00!\"}", 64, 1, "\xf0\x9f\x98\x80!"},
      {"{\"s\":\"\\uD83D\\uDE00\"}", 64, 1, "\xf0\x9f\x98\x80"},
      {"{\"s\":\"\\ud83dx\"}", 64, 1, "\xef\xbf\xbdx"},
      {"{\"s\":\"\\ude00\"}", 64, 1, "\xef\xbf\xbd"},
      {"{\"s\":\"\\ud83d\\u0041\"}", 64, 1, "\xef\xbf\xbd" "A"},
      {"{\"s\":\"\\ud83d\\ud83d\\ude00\"}", 64, 1, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"{\"s\":\"raw \xc3\xa9 stays\"}", 64, 1, "raw \xc3\xa9 stays"},
      {"{\"s\":\"\\u00e9\\u20ac\"}", 4, 1, "\xc3\xa9"},
      {"{\"s\":\"ab\\ud83d\\ude00\"}", 5, 1, "ab"},
      {"{\"s\":\"\\u12\"}", 64, 0, ""},
      {"{\"s\":\"\\u12g4\"}", 64, 0, ""},
      {"{\"s\":\"\\x\"}", 64, 0, ""},
      {"{\"s\":\"open", 64, 0, ""},
      {"{\"s\":12}", 64, 0, ""},
      {"{\"t\":\"x\"}", 64, 0, ""},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    char out[64];
    /* Filled with a visible letter so that output left untouched or without its terminator cannot
       pass for the expected text. */
    memset(out, 'Z', sizeof out);
    const int ok = kestrane_json_string(rows[i].json, "s", out, rows[i].cap);
    CHECK(ok == rows[i].ok && strcmp(out, rows[i].want) == 0, "row %zu (%s): %d \"%s\"", i, rows[i].json, ok, out);
  }
}

/* The tests make and free their own handles and share only the error text and code. A failed check
   is counted and the run goes on, so the exit status is decided at the end from the count. */
int main(void) {
  test_json_escapes();
  test_configuration();
  test_tunables();
  test_telemetry();
  test_messages();
  printf("%d checks passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
