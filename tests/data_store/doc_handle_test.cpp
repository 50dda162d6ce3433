/*
 * Drives a DocHandle through local edits, commits, imports and exports, and compares the outcome
 * by JSON view, error text or typed reads. Edits go to named containers of text, list, map or
 * counter; commit turns the pending ones into a delta, and a second handle with another peer
 * number imports it to show that replicas agree. Some tests reach past the handle through doc() to
 * store what its own checks would refuse. Results are often nested: the outer layer says whether
 * the call worked, the inner one whether there was anything to return.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fake_env.h"
#include "data_store/doc_handle.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/vorn_doc.h"

namespace kestrane::data_store {
namespace {

class DocHandleTest : public ::testing::Test {
 protected:
  // Declared before the handle because members are built in this order, and the handle is
  // constructed from the environment.
  base::FakeEnv env_;
  DocHandle h_{env_, 1};
};

TEST_F(DocHandleTest, CommitRollbackAndPersistedVersion) {
  // With nothing pending, commit succeeds but yields no delta; it is not an error.
  auto empty = h_.commit();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  ASSERT_TRUE(h_.map_set("m", "k", DataValue::integer(1)));
  auto first = h_.commit();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(h_.deltas_since_compaction, 1u);
  EXPECT_FALSE(*h_.commit());
  // Rolling back takes the delta off the count and makes its change pending again. The next commit
  // therefore carries both the map entry and the text, which the second replica shows by reaching
  // the same JSON from that one delta.
  h_.rollback_last_commit();
  h_.rollback_last_commit();  // a second one does nothing
  EXPECT_EQ(h_.deltas_since_compaction, 0u);
  ASSERT_TRUE(h_.text_insert("t", 0, "x"));
  auto again = h_.commit();
  ASSERT_TRUE(again && *again);
  // The rolled-back change comes again, with the new one.
  DocHandle other(env_, 2);
  ASSERT_TRUE(other.import((*again)->bytes));
  EXPECT_EQ(*other.to_json(), *h_.to_json());
}

TEST_F(DocHandleTest, TypedOperationsAndRanges) {
  // Positions count characters, not bytes. The emoji takes four bytes but one position, so
  // inserting at 1 puts "b" right after it.
  ASSERT_TRUE(h_.text_insert("t", 0, "\xF0\x9F\x98\x80" "a"));
  ASSERT_TRUE(h_.text_insert("t", 1, "b"));
  EXPECT_EQ(*h_.text_value("t"), "\xF0\x9F\x98\x80" "ba");
  ASSERT_TRUE(h_.text_insert("t", 3, "cd"));  // five characters now
  EXPECT_EQ(h_.text_insert("t", 6, "x").error().display(), "position 6 is out of range for length 5");
  // A delete is checked by its end: start 3 plus length 3 gives 6, and that is the position
  // reported against length 5.
  EXPECT_EQ(h_.text_delete("t", 3, 3).error().display(), "position 6 is out of range for length 5");
  ASSERT_TRUE(h_.text_delete("t", 0, 1));
  EXPECT_EQ(*h_.text_value("t"), "bacd");
  EXPECT_EQ(h_.text_insert("t", 0, std::string(kValueLimit + 1, 'x')).error(),
            DataError::value_too_large(kValueLimit + 1, kValueLimit));
  // An empty range at the end is valid even on a list nothing was pushed to, while deleting one
  // item there is out of range.
  EXPECT_TRUE(h_.list_delete("l", 0, 0));
  EXPECT_EQ(h_.list_delete("l", 0, 1).error().display(), "position 1 is out of range for length 0");
  ASSERT_TRUE(h_.list_push("l", DataValue::text("a")));
  ASSERT_TRUE(h_.list_push("l", DataValue::real(2)));
  EXPECT_EQ(*h_.list_len("l"), 2u);
  ASSERT_TRUE(h_.list_delete("l", 0, 1));
  EXPECT_EQ(*h_.list_len("l"), 1u);
  ASSERT_TRUE(h_.counter_increment("c", 0.5));
  ASSERT_TRUE(h_.counter_increment("c", 0.5));
  EXPECT_EQ(*h_.counter_value("c"), 1.0);
  EXPECT_EQ(*h_.counter_value("never"), 0.0);
  ASSERT_TRUE(h_.map_set("m", "f", DataValue::real(5)));
  ASSERT_TRUE(h_.map_set("m", "i", DataValue::integer(5)));
  // The stored value keeps its kind: 5.0 comes back as a float and 5 as an int, although they are
  // equal as numbers.
  EXPECT_EQ((*h_.map_get("m", "f"))->to_json(), "{\"kind\":\"float\",\"value\":5.0}");
  EXPECT_EQ((*h_.map_get("m", "i"))->to_json(), "{\"kind\":\"int\",\"value\":5}");
  // Reading with a key that could not be written, empty or too long, finds nothing rather than
  // failing. Writing is strict: map_set below refuses the empty key and a container name with a
  // space.
  EXPECT_FALSE(*h_.map_get("m", ""));
  EXPECT_FALSE(*h_.map_get("m", std::string(300, 'k')));
  EXPECT_TRUE(h_.map_delete("m", "never"));
  EXPECT_FALSE(h_.map_set("m", "", DataValue::null()));
  EXPECT_FALSE(h_.map_set("bad name", "k", DataValue::null()));
  // A list and a map of one name are two containers.
  EXPECT_FALSE(*h_.map_get("l", "0"));
}

TEST_F(DocHandleTest, AttachmentsInMaps) {
  DataAttachment a{std::string(64, 'e'), 12, "f.png", std::nullopt};
  ASSERT_TRUE(h_.map_set("m", "a", DataValue::attachment(a)));
  auto back = h_.map_get("m", "a");
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->same_as(DataValue::attachment(a)));
  EXPECT_EQ(h_.map_set("m", "b", DataValue::attachment({"x", 1, std::nullopt, std::nullopt})).error().display(),
            "invalid attachment: hash must be exactly 64 characters");
  // Stored maps that are no valid attachment read as absent.
  auto stored = [&](std::vector<std::pair<std::string, vorn::VornValue>> entries) {
    // Writes through the engine's own map, so the checks in map_set do not run and malformed
    // entries can be stored. Each call overwrites the key "raw" and returns what the handle makes
    // of it.
    auto map = h_.doc().get_map("m");
    EXPECT_TRUE(map.insert("raw", vorn::VornValue::from_map(vorn::VornMapValue::from_entries(std::move(entries)))));
    return *h_.map_get("m", "raw");
  };
  using vorn::VornValue;
  EXPECT_FALSE(stored({{"kind", VornValue::from_str("attachment")}, {"hash", VornValue::from_str(a.hash)},
                       {"size", VornValue::from_double(12)}}));
  // In stored form an absent name has to be left out. An explicit null makes the whole entry
  // invalid, unlike in value JSON, where a null name reads as absent. Unknown extra keys are
  // tolerated, as the last case shows.
  EXPECT_FALSE(stored({{"kind", VornValue::from_str("attachment")}, {"hash", VornValue::from_str(a.hash)},
                       {"size", VornValue::from_i64(12)}, {"name", VornValue::null()}}));
  EXPECT_FALSE(stored({{"kind", VornValue::from_str("attachment")}, {"hash", VornValue::from_str(std::string(64, 'E'))},
                       {"size", VornValue::from_i64(12)}}));
  EXPECT_TRUE(stored({{"kind", VornValue::from_str("attachment")}, {"hash", VornValue::from_str(a.hash)},
                      {"size", VornValue::from_i64(12)}, {"extra", VornValue::from_i64(1)}}));
}

TEST_F(DocHandleTest, JsonOfTheWholeDocument) {
  EXPECT_EQ(*h_.to_json(), "{}");
  ASSERT_TRUE(h_.map_set("m", "a", DataValue::integer(1)));
  ASSERT_TRUE(h_.counter_increment("c", 2.5));
  EXPECT_EQ(*h_.to_json(), "{\"c\":2.5,\"m\":{\"a\":1}}");
  ASSERT_TRUE(h_.map_set("m", "n", DataValue::real(std::nan(""))));
  ASSERT_TRUE(h_.map_set("m", "b", DataValue::bytes({})));
  // This view has plain values without kind tags, and keys come out sorted: "b" was set after "n"
  // but stands before it. NaN shows as null and empty bytes as an empty array.
  EXPECT_EQ(*h_.to_json(), "{\"c\":2.5,\"m\":{\"a\":1,\"b\":[],\"n\":null}}");
}

TEST_F(DocHandleTest, RootsOfSeveralKindsUnderOneNameAllShow) {
  ASSERT_TRUE(h_.map_set("body", "k", DataValue::integer(1)));
  EXPECT_EQ(*h_.to_json(), "{\"body\":{\"k\":1}}");
  // Reading a text of that name names an empty root: the view is unchanged.
  EXPECT_EQ(*h_.text_value("body"), "");
  EXPECT_EQ(*h_.to_json(), "{\"body\":{\"k\":1}}");
  // A text and a counter of the same name show beside the map, each under
  // the name and its kind; the other roots keep their plain names.
  ASSERT_TRUE(h_.text_insert("body", 0, "hello"));
  ASSERT_TRUE(h_.counter_increment("body", 1));
  ASSERT_TRUE(h_.list_push("items", DataValue::integer(7)));
  EXPECT_EQ(*h_.to_json(),
            "{\"body:counter\":1.0,\"body:map\":{\"k\":1},\"body:text\":\"hello\",\"items\":[7]}");
  // So does a replica that took them from this one.
  DocHandle other(env_, 2);
  ASSERT_TRUE(other.import(*h_.export_snapshot()));
  EXPECT_EQ(*other.to_json(), *h_.to_json());
  // A kind emptied again leaves the name to the others.
  ASSERT_TRUE(h_.text_delete("body", 0, 5));
  ASSERT_TRUE(h_.counter_increment("body", -1));
  // The emptied text is gone from the view, but a counter back at zero still shows. Two kinds thus
  // still share the name, and both keep their suffix.
  EXPECT_EQ(*h_.to_json(), "{\"body:counter\":0.0,\"body:map\":{\"k\":1},\"items\":[7]}");
}

TEST_F(DocHandleTest, CounterDeltasMustBeFinite) {
  ASSERT_TRUE(h_.counter_increment("c", 2));
  const double refused[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  const char* names[] = {"NaN", "inf", "-inf"};
  for (int i = 0; i < 3; ++i) {
    auto r = h_.counter_increment("c", refused[i]);
    ASSERT_FALSE(r) << names[i];
    EXPECT_EQ(r.error().display(), std::string("invalid value: counter delta must be a finite number, got ") + names[i]);
    EXPECT_EQ(r.error().into_protocol_error().kind(), protocol::ProtocolError::Kind::InvalidArgument);
  }
  EXPECT_EQ(*h_.counter_value("c"), 2.0);
  (void)h_.commit();

  // A peer whose engine took such a delta: its change and its snapshot are
  // both refused whole, and nothing of them lands.
  DocHandle peer(env_, 9);
  ASSERT_TRUE(peer.import(*h_.export_snapshot()));
  // The version is taken before the peer edits, so the update exported below holds just the text
  // insert and the NaN increment.
  const base::Bytes seen = peer.encoded_version();
  ASSERT_TRUE(peer.text_insert("t", 0, "also"));
  // Goes straight to the engine's counter, because counter_increment on the handle would refuse
  // the NaN.
  ASSERT_TRUE(peer.doc().get_counter("c").increment(std::nan("")));
  auto change = peer.export_updates_since(seen);
  ASSERT_TRUE(change && std::holds_alternative<UpdateDelta>(*change));
  // Runs the same checks on both forms a peer can send, an update and a full snapshot. The
  // harmless text edit travels with the bad delta, so an empty "t" afterwards proves that nothing
  // was applied in part.
  for (const base::Bytes& blob : {std::get<UpdateDelta>(*change).bytes, *peer.export_snapshot()}) {
    auto applied = h_.apply_blob(blob);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), "document data is corrupt: a counter change adds NaN, which no replica can hold");
    EXPECT_EQ(*h_.counter_value("c"), 2.0);
    EXPECT_EQ(*h_.text_value("t"), "");
  }
}

TEST_F(DocHandleTest, ImportFailuresAndPoison) {
  ASSERT_TRUE(h_.text_insert("t", 0, "abc"));
  auto delta = *h_.commit();
  base::Bytes damaged = delta->bytes;
  // One flipped bit in the middle is enough for the import to report corruption. The document
  // stays empty and the handle usable, since the undamaged delta is taken next.
  damaged[damaged.size() / 2] ^= 0x01;
  DocHandle other(env_, 2);
  EXPECT_EQ(other.import(damaged).error().kind(), DataError::Kind::Corrupt);
  EXPECT_EQ(*other.to_json(), "{}");
  EXPECT_FALSE(*other.import(delta->bytes));
  other.set_poisoned_for_test();
  // Once poisoned, the handle answers these calls with the same error, even an import of bytes it
  // accepted a moment ago.
  EXPECT_EQ(other.commit().error(), DataError::poisoned());
  EXPECT_EQ(other.import(delta->bytes).error(), DataError::poisoned());
  EXPECT_EQ(other.export_snapshot().error(), DataError::poisoned());
  EXPECT_EQ(other.counter_value("c").error(), DataError::poisoned());
  // These two return nothing to check; the test only needs them to come back quietly on a poisoned
  // handle.
  other.rollback_last_commit();
  other.mark_persisted();
}

TEST_F(DocHandleTest, UpdatesForAPeer) {
  ASSERT_TRUE(h_.text_insert("t", 0, "abc"));
  (void)h_.commit();
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*h_.export_updates_since(h_.encoded_version())));
  auto all = h_.export_updates_since(base::Bytes{0x00});
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::holds_alternative<UpdateDelta>(*all));
  EXPECT_EQ(h_.export_updates_since(base::Bytes{0x01}).error().kind(), DataError::Kind::Corrupt);
  DocHandle shallow(env_, 3);
  ASSERT_TRUE(shallow.import(*h_.export_shallow_snapshot()));
  // The same version got a delta from the full document above. A replica built from a shallow
  // snapshot lacks the early history, so it has to answer that the peer needs a snapshot.
  EXPECT_TRUE(std::holds_alternative<NeedsSnapshot>(*shallow.export_updates_since(base::Bytes{0x00})));
}

TEST(DocHandleSizes, CompactionDecisionAndMeasurement) {
  struct Case {
    std::uint64_t log;
    std::uint64_t compacted;
    std::uint32_t deltas;
    bool compact;
  };
  // Compaction is due at 1024 deltas whatever the sizes, or when the log is more than four times
  // the compacted size. With 20000 compacted, 80000 is exactly four times and not enough, while
  // 80001 is. The last row guards the multiplication: four times the largest 64-bit value would
  // wrap to three less than that value, and the log would wrongly look larger.
  const Case cases[] = {
      {0, 0, 1024, true},        {65536, 16384, 1023, false}, {65537, 16384, 1023, true},
      {80000, 20000, 1, false},  {80001, 20000, 1, true},     {0, 0, 0, false},
      {~0ULL, ~0ULL, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_compact(c.log, c.compacted, c.deltas), c.compact) << c.log;
  base::FakeEnv env;
  DocHandle h(env, 1);
  // One byte below the warning size the recorded figure is believed, and no measurement is made.
  h.compacted_size = kSizeWarning - 1;
  auto under = h.measure_size();
  ASSERT_TRUE(under);
  EXPECT_EQ(under->status, SizeStatus::Under);
  EXPECT_FALSE(under->measured);
  // At the warning size the document is really measured. The result replaces the recorded size and
  // resets the count of bytes since the last measurement, so a stale high figure corrects itself.
  h.compacted_size = kSizeWarning;
  auto measured = h.measure_size();
  ASSERT_TRUE(measured && measured->measured);
  EXPECT_EQ(measured->status, SizeStatus::Under);  // an empty document is small
  EXPECT_EQ(h.compacted_size, *measured->measured);
  EXPECT_EQ(h.bytes_since_measure, 0u);
}

}  // namespace
}  // namespace kestrane::data_store
