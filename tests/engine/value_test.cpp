/*
 * Checks how engine values compare, share their payload and print, and how a ValueOrHandler wraps
 * either a plain value or a container handler. Equality and debug text are driven by tables of
 * cases, with the text compared character by character. Changing a printed form therefore means
 * changing the expected strings here.
 */
#include "engine/common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/common/value_or_handler.h"
#include "map_entry.h"

namespace vorn {
namespace {

using test_support::map_of;

TEST(VornValue, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Compared below both with itself and with a separately built twin. A shortcut for a shared
  // payload and an element-by-element walk must agree, even with a NaN inside, which plain double
  // comparison would call unequal.
  VornValue list = VornValue::from_list({VornValue::from_i64(1), VornValue::from_double(nan)});
  struct Case {
    VornValue a, b;
    bool equal;
  } cases[] = {
      {VornValue::from_double(nan), VornValue::from_double(nan), true},
      {VornValue::from_double(0.0), VornValue::from_double(-0.0), true},
      {VornValue::from_double(nan), VornValue::from_double(0.0), false},
      {VornValue::from_i64(1), VornValue::from_double(1.0), false},
      {VornValue::from_bytes({'a'}), VornValue::from_str("a"), false},
      {VornValue::null(), VornValue::null(), true},
      {VornValue::from_bool(true), VornValue::from_bool(false), false},
      {list, list, true},
      {list, VornValue::from_list({VornValue::from_i64(1), VornValue::from_double(nan)}), true},
      {VornValue::from_list({VornValue::from_i64(1)}),
       VornValue::from_list({VornValue::from_i64(1), VornValue::from_i64(2)}), false},
      {map_of({{"a", VornValue::from_i64(1)}, {"b", VornValue::from_i64(2)}}),
       map_of({{"b", VornValue::from_i64(2)}, {"a", VornValue::from_i64(1)}}), true},
      {map_of({{"a", VornValue::from_i64(1)}}),
       map_of({{"a", VornValue::from_i64(1)}, {"b", VornValue::from_i64(2)}}), false},
      {VornValue::from_container(ContainerID::root("longer-than-seven", ContainerType::map())),
       VornValue::from_container(ContainerID::root("longer-than-seven", ContainerType::map())), true},
      {VornValue::from_container(ContainerID::normal(1, 2, ContainerType::unknown(7))),
       VornValue::from_container(ContainerID::normal(1, 2, ContainerType::unknown(8))), false},
      {VornValue::from_container(ContainerID::root("a", ContainerType::list())),
       VornValue::from_container(ContainerID::normal(1, 2, ContainerType::list())), false},
  };
  // Types are never mixed: integer 1 differs from double 1.0, and the byte 'a' from the string
  // "a". Unknown container types are told apart by their number, 7 against 8.
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << debug_string(c.a) << " vs " << debug_string(c.b);
}

TEST(VornValue, MapEntriesKeepTheLaterValue) {
  // A repeated key does not add a second entry; the value given last replaces the earlier one.
  auto m = VornMapValue::from_entries({{"k", VornValue::from_i64(1)}, {"k", VornValue::from_i64(2)}});
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries.at("k"), VornValue::from_i64(2));
}

TEST(VornValue, SharedPayloadOutlivesTheFirstHolder) {
  VornValue copy;
  {
    VornValue s = VornValue::from_str("shared text");
    // The first holder is destroyed at the closing brace, so the text read afterwards must be kept
    // alive by the copy alone.
    copy = s;
  }
  EXPECT_EQ(copy.as_string(), "shared text");
}

// Doubles print in plain digits from 0.0001 up to 1e15 and with an exponent at 1e-5 and 1e16.
// Whole numbers in plain form keep a trailing .0, which sets Double(1.0) apart from an integer.
TEST(VornValue, DebugForms) {
  struct Case {
    VornValue v;
    const char* text;
  } cases[] = {
      {VornValue::null(), "Null"},
      {VornValue::from_bool(true), "Bool(true)"},
      {VornValue::from_double(1.0), "Double(1.0)"},
      {VornValue::from_double(0.5), "Double(0.5)"},
      {VornValue::from_double(-2.25), "Double(-2.25)"},
      {VornValue::from_double(1e16), "Double(1e16)"},
      {VornValue::from_double(1.5e17), "Double(1.5e17)"},
      {VornValue::from_double(1e15), "Double(1000000000000000.0)"},
      {VornValue::from_double(1e-5), "Double(1e-5)"},
      {VornValue::from_double(0.0001), "Double(0.0001)"},
      {VornValue::from_double(0.1), "Double(0.1)"},
      {VornValue::from_i64(-4), "I64(-4)"},
      {VornValue::from_bytes({1, 2}), "Binary(VornBinaryValue([1, 2]))"},
      {VornValue::from_str("abc"), "String(VornStringValue(\"abc\"))"},
      {VornValue::from_list({VornValue::null()}), "List(VornListValue([Null]))"},
      {map_of({{"k", VornValue::from_i64(1)}}), "Map(VornMapValue({\"k\": I64(1)}))"},
      {VornValue::from_container(ContainerID::root("a", ContainerType::map())), "Container(Root(\"a\" Map))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.v), c.text);
  // With true as second argument each nesting level goes on its own line, indented by four spaces,
  // and each item ends in a comma.
  EXPECT_EQ(debug_string(VornValue::from_list({VornValue::from_i64(1)}), true),
            "List(\n    VornListValue(\n        [\n            I64(\n                1,\n            ),\n        ],\n    ),\n)");
}

TEST(ValueOrHandler, ToValueAndDebugForms) {
  ValueOrHandler v = VornValue::from_i64(3);
  EXPECT_EQ(debug_string(v), "Value(I64(3))");
  ContainerID id = ContainerID::root("notes", ContainerType::text());
  // The handler is given nullptr beside its id; turning it into a value and printing it need just
  // the id and type.
  ValueOrHandler h = Handler::attached(id, nullptr);
  // A handler becomes a container value that holds its id, not the contents of the container.
  EXPECT_EQ(h.to_value(), VornValue::from_container(id));
  EXPECT_EQ(debug_string(h), "Handler(Text(TextHandler(Root(\"notes\" Text))))");
  struct Case {
    Handler handler;
    const char* text;
  } cases[] = {
      {Handler::new_detached(ContainerType::text()), "Text(TextHandler(Unattached))"},
      {Handler::new_detached(ContainerType::map()), "Map(MapHandler Detached)"},
      {Handler::attached(ContainerID::root("m", ContainerType::map()), nullptr), "Map(MapHandler cid:root-m:Map)"},
      {Handler::new_detached(ContainerType::list()), "List(ListHandler Detached)"},
      {Handler::new_detached(ContainerType::tree()), "Tree(TreeHandler Detached)"},
      {Handler::new_detached(ContainerType::counter()), "Counter(CounterHandler Detached)"},
      {Handler::new_detached(ContainerType::movable_list()),
       "MovableList(MovableListHandler cid:0@18446744073709551615:MovableList)"},
      {Handler::attached(ContainerID::normal(1, 2, ContainerType::unknown(9)), nullptr), "Unknown(UnknownHandler)"},
  };
  // The printed form differs by type: text shows Unattached or the id, map shows Detached or the
  // cid, and a detached movable list prints its placeholder id as counter@peer, with the highest
  // 64-bit number as peer.
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.handler), c.text);
  Handler detached = Handler::new_detached(ContainerType::map());
  // A detached handler still has an id: the highest peer, counter 0 and its own type. Two detached
  // handlers of one type thus share it, so it cannot identify either of them.
  EXPECT_EQ(detached.id(), ContainerID::normal(kPeerIdMax, 0, ContainerType::map()));
}

}  // namespace
}  // namespace vorn
