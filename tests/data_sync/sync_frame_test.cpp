/*
 * Pins the JSON text of the sync frames, the record kept beside them and the sets of versions that
 * peers announce. The writer's output is compared byte for byte and read back, so a change of key
 * order, spacing or an omitted default shows up here. Reading is tested at two depths: the
 * envelope tells whether a frame is JSON, an object and of which version, while the body reader
 * checks the fields its kind needs. The record has a strict reader and a salvage that works on
 * text the strict one cannot use. Most tests are tables of cases, each row one rule.
 */
#include "data_sync/sync_frame.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data_sync/peer_data_versions.h"
#include "data_sync/sync_record.h"

namespace kestrane::data_sync {
namespace {

TEST(SyncFrameWriter, ExactTextsOfEveryKind) {
  struct Case {
    SyncBody body;
    const char* text;
  };
  // An optional that is absent is left out, yet an engaged empty `want` is written as `[]`, so the
  // two stay distinct on the wire. Document names come out in byte order: "b" is given before "B"
  // but written after it. The chunk index 4294967295 is the largest a 32-bit field holds.
  const Case cases[] = {
      {VersionsBody{}, R"({"v":1,"k":"vv","reply":false,"partial":false,"docs":{}})"},
      {VersionsBody{true, true, {{"b", "AQ=="}, {"B", "AA=="}}, {{"g", "AA=="}}, std::vector<std::string>{}},
       R"({"v":1,"k":"vv","reply":true,"partial":true,"docs":{"B":"AA==","b":"AQ=="},"gone":{"g":"AA=="},"want":[]})"},
      {DeltaBody{"notes", "AAE="}, R"({"v":1,"k":"delta","doc":"notes","blob":"AAE="})"},
      {SnapshotBody{"n", ""}, R"({"v":1,"k":"snap","doc":"n","blob":""})"},
      {NeedSnapshotBody{"notes"}, R"({"v":1,"k":"need_snap","doc":"notes"})"},
      {NeedBlobBody{"ab", std::nullopt}, R"({"v":1,"k":"need_blob","hash":"ab"})"},
      {NeedBlobBody{"ab", "carol"}, R"({"v":1,"k":"need_blob","hash":"ab","to":"carol"})"},
      {BlobGoneBody{"ab"}, R"({"v":1,"k":"blob_gone","hash":"ab"})"},
      {ChunkBody{"ab", 4294967295u, 2, "x"}, R"({"v":1,"k":"chunk","hash":"ab","i":4294967295,"n":2,"blob":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_sync_frame(c.body), c.text);
    auto back = read_sync_body(c.text);
    // Stops the test before the next line dereferences a result that holds an error.
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.body) << c.text;
  }
  EXPECT_EQ(sync_content(NeedSnapshotBody{"notes"}), R"(__DATA_V1__{"v":1,"k":"need_snap","doc":"notes"})");
}

TEST(SyncFrameReader, TypesDefaultsAndRefusals) {
  struct Case {
    const char* frame;
    const char* refusal;  // a fragment of the error; null when read
  };
  // Null is taken for `want` and `to` but refused for `reply` and `doc`. Fields that belong to
  // another kind are skipped whatever their type, and a repeated key counts by its last value, so
  // `doc` 5 followed by "d" is read. A missing `v` is no error at this depth. A number outside 32
  // bits, such as 4294967296, is an invalid value, while the string "1" is an invalid type. Index
  // 9 of 1 chunk is read: the two are not compared.
  const Case cases[] = {
      {R"({"v":1})", "missing field `k`"},
      {R"({"v":1,"k":"VV","docs":{}})", "VV"},
      {R"({"v":1,"k":5})", "invalid type"},
      {R"({"v":1,"k":"vv"})", "missing field `docs`"},
      {R"({"docs":{},"k":"vv"})", nullptr},
      {R"({"k":"vv","docs":{},"reply":null})", "invalid type"},
      {R"({"k":"vv","docs":{},"reply":0})", "invalid type"},
      {R"({"k":"vv","docs":{"a":1}})", "invalid type"},
      {R"({"k":"vv","docs":[]})", "invalid type"},
      {R"({"k":"vv","docs":{},"want":[null]})", "invalid type"},
      {R"({"k":"vv","docs":{},"want":null})", nullptr},
      {R"({"k":"delta","doc":"d"})", "missing field `blob`"},
      {R"({"k":"delta","doc":null,"blob":"x"})", "invalid type"},
      {R"({"k":"delta","doc":"d","blob":"x","hash":5,"want":3})", nullptr},
      {R"({"k":"vv","docs":{},"doc":5})", nullptr},
      {R"({"k":"chunk","hash":"h","i":4294967296,"n":1,"blob":""})", "invalid value"},
      {R"({"k":"chunk","hash":"h","i":-1,"n":1,"blob":""})", "invalid value"},
      {R"({"k":"chunk","hash":"h","i":1.5,"n":1,"blob":""})", "invalid value"},
      {R"({"k":"chunk","hash":"h","i":"1","n":1,"blob":""})", "invalid type"},
      {R"({"k":"chunk","hash":"h","i":9,"n":1,"blob":""})", nullptr},
      {R"({"k":"need_blob","hash":"h","to":null})", nullptr},
      {R"({"k":"snap","k":"need_snap","doc":"d"})", nullptr},
      {R"({"k":"delta","doc":5,"doc":"d","blob":""})", nullptr},
  };
  for (const auto& c : cases) {
    auto body = read_sync_body(c.frame);
    if (!c.refusal) {
      EXPECT_TRUE(body) << c.frame << ": " << (body ? "" : body.error());
    } else {
      ASSERT_FALSE(body) << c.frame;
      // Only a fragment is looked for, so the rest of the error's wording may change freely.
      EXPECT_NE(body.error().find(c.refusal), std::string::npos) << c.frame << ": " << body.error();
    }
  }
  auto defaults = read_sync_body(R"({"k":"vv","docs":{}})");
  EXPECT_EQ(std::get<VersionsBody>(*defaults), VersionsBody{});
  auto empty_want = read_sync_body(R"({"k":"vv","docs":{},"want":[]})");
  EXPECT_EQ(std::get<VersionsBody>(*empty_want).want, std::vector<std::string>{});
  // The table shows only that a frame naming two kinds is read; this shows that the later one
  // decides.
  auto last_kind = read_sync_body(R"({"k":"snap","k":"need_snap","doc":"d"})");
  EXPECT_TRUE(std::holds_alternative<NeedSnapshotBody>(*last_kind));
}

// A frame can be valid JSON and still have no usable version. Only a non-negative integer literal
// counts: 1.0 and 1e0 give none although they equal 1. Whitespace may follow the value, but
// anything else after it makes the whole frame malformed.
TEST(SyncFrameReader, EnvelopeVersionAndSyntax) {
  struct Case {
    const char* frame;
    bool malformed;
    bool object;
    std::optional<std::uint64_t> version;
  };
  const Case cases[] = {
      {R"({"v":1,"k":"vv"})", false, true, 1},
      {R"({"v":2})", false, true, 2},
      {R"({"v":1.0})", false, true, std::nullopt},
      {R"({"v":1e0})", false, true, std::nullopt},
      {R"({"v":"1"})", false, true, std::nullopt},
      {R"({"v":-1})", false, true, std::nullopt},
      {R"({"k":"vv"})", false, true, std::nullopt},
      {R"([1])", false, false, std::nullopt},
      {"7", false, false, std::nullopt},
      {"{\"v\":1} \t\r\n", false, true, 1},
      {R"({"v":1}{})", true, false, std::nullopt},
      {R"({"v":1} x)", true, false, std::nullopt},
      {"", true, false, std::nullopt},
      {R"({"v":1,)", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = read_sync_envelope(c.frame);
    EXPECT_EQ(!env, c.malformed) << c.frame;
    // A malformed frame has no envelope to look into, so the last two columns of its row are not
    // compared.
    if (!env) continue;
    EXPECT_EQ(env->object, c.object) << c.frame;
    EXPECT_EQ(env->version, c.version) << c.frame;
  }
}

TEST(SyncRecordForm, WrittenAndRead) {
  EXPECT_EQ(write_sync_record({}), "{}");
  SyncRecord r;
  r.in_flight = "k1";
  r.in_flight_doc = "d";
  r.quarantined = {"a", "b"};
  // `in_flight_doc` is written under the key `doc`, after the quarantined keys.
  EXPECT_EQ(write_sync_record(r), R"({"in_flight":"k1","quarantined":["a","b"],"doc":"d"})");
  EXPECT_EQ(*read_sync_record(write_sync_record(r)), r);
  EXPECT_EQ(*read_sync_record(R"({"in_flight":null,"other":[1,2]})"), SyncRecord{});
  // Unlike a frame's body, a record that repeats a key is refused.
  EXPECT_FALSE(read_sync_record(R"({"in_flight":"a","in_flight":"b"})"));
  EXPECT_FALSE(read_sync_record("not json"));
  SyncRecord full;
  // Adds k0 to k32, one more than fits, so the oldest, k0, drops out. Adding k32 again must change
  // nothing: a second copy would push out k1 as well.
  for (int i = 0; i < 33; ++i) full.quarantine("k" + std::to_string(i));
  full.quarantine("k32");
  ASSERT_EQ(full.quarantined.size(), kQuarantineLength);
  EXPECT_EQ(full.quarantined.front(), "k1");
  EXPECT_EQ(full.quarantined.back(), "k32");
}

TEST(SyncRecordForm, AnUnreadableRecordKeepsTheKeysItNames) {
  const std::string a(32, 'a'), b = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::vector<std::string> kept;
  };
  // Salvage keeps complete quoted strings of exactly 32 lowercase hex digits, in the order of the
  // text, whichever field they stand in, and each once. Uppercase, 31 or 33 characters, or a
  // string cut off before its closing quote yield nothing.
  const Case cases[] = {
      {R"({"in_flight":")" + a + R"(","quarantined":[")" + b + R"(",7]})", {a, b}},
      {R"({"quarantined":[")" + b + R"(",")" + b + R"(",")" + a, {b}},
      {R"({"doc":")" + std::string(32, 'A') + R"(","end":")" + a + R"(x","e":")" + std::string(31, 'a') + R"("})", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(salvage_sync_record(c.text).quarantined, c.kept) << c.text;
  std::string many = "[";
  for (int i = 0; i < 40; ++i) many += "\"" + fmt::format("{:032x}", i) + "\",";
  const SyncRecord kept = salvage_sync_record(many);
  ASSERT_EQ(kept.quarantined.size(), kQuarantineLength);
  // Of the 40 keys, 0 to 39, the last 32 are kept, so the first one left is 40 - 32 = 8.
  EXPECT_EQ(kept.quarantined.front(), fmt::format("{:032x}", 8));
  EXPECT_FALSE(kept.in_flight);
}

// `note` returns true only when it had to reset the sets to make room. A peer's new announcement
// replaces its earlier one, and {2} alone leaves even 2 unannounced.
TEST(PeerDataVersionsSets, AnnouncementsAndTheResetAtCapacity) {
  PeerDataVersions v;
  const base::Bytes all = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(v.note("p", all));
  EXPECT_TRUE(v.announces("p", 1) && v.announces("p", 5));
  EXPECT_FALSE(v.note("p", base::Bytes{1, 2}));
  EXPECT_FALSE(v.announces("p", 5));
  EXPECT_FALSE(v.note("p", base::Bytes{2}));
  EXPECT_FALSE(v.announces("p", 1) || v.announces("p", 2));
  for (std::size_t i = 0; i < kDataPeerSetCap; ++i) EXPECT_FALSE(v.note("peer" + std::to_string(i), all));
  EXPECT_FALSE(v.note("peer0", all));  // already in: no reset
  // One peer beyond the capacity empties the sets before it is added, so the newcomer is known and
  // peer0 is forgotten until it announces again.
  EXPECT_TRUE(v.note("newcomer", all));
  EXPECT_TRUE(v.announces("newcomer", 4));
  EXPECT_FALSE(v.announces("peer0", 1));
}

}  // namespace
}  // namespace kestrane::data_sync
