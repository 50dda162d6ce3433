// Handlers of every kind, attached and detached: a detached handler edits a
// value of its own that its copies share, and refuses the transaction forms,
// which need a document.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/common/mergeable.h"
#include "engine/common/value_or_handler.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/handler/handler.h"

namespace vorn {
namespace {

// The whole message is compared, method name included, because each transaction form is expected
// to report the same inner_state text.
constexpr const char* kDetachedMisuseText =
    "The given method (inner_state) is not allowed when the container is detached. You should insert the container "
    "to the doc first.";

// Edits alternate between a handler and its copy, and the results are read through either one, so
// the test passes only if both see one shared value.
TEST(DetachedHandlers, EditTheirOwnValueSharedByTheirCopies) {
  TextHandler text = TextHandler::new_detached();
  TextHandler text_copy = text;
  ASSERT_TRUE(text.insert_unicode(0, "hllo"));
  ASSERT_TRUE(text_copy.insert_unicode(1, "e"));
  // Positions count Unicode characters, not bytes: "hello" ends at 5, and the ö in the new text
  // counts once although UTF-8 stores it in two bytes.
  ASSERT_TRUE(text.insert_unicode(5, " wörld"));
  ASSERT_TRUE(text.insert_unicode(0, ""));
  // Removes the space, the w and the ö at positions 5 to 7 of "hello wörld", which leaves "hello"
  // + "rld", eight characters.
  ASSERT_TRUE(text_copy.delete_unicode(5, 3));
  EXPECT_EQ(text.to_string(), "hellorld");
  EXPECT_EQ(text.len_unicode(), 8u);
  EXPECT_EQ(TextHandler::new_detached().to_string(), "");

  MapHandler map = MapHandler::new_detached();
  MapHandler map_copy = map;
  ASSERT_TRUE(map.insert("a", VornValue::from_i64(1)));
  // The second write to the same key goes through the copy and replaces the first, so both
  // handlers must read 2 from here on.
  ASSERT_TRUE(map_copy.insert("a", VornValue::from_i64(2)));
  ASSERT_TRUE(map.insert("b", VornValue::from_string("x")));
  ASSERT_TRUE(map.delete_("b"));
  ASSERT_TRUE(map.delete_("never"));  // an absent key changes nothing
  EXPECT_EQ(map_copy.get_value("a"), VornValue::from_i64(2));
  EXPECT_EQ(map.get_value("b"), std::nullopt);
  auto got = map.get("a");
  ASSERT_TRUE(got && got->value());
  EXPECT_EQ(*got->value(), VornValue::from_i64(2));

  ListHandler list = ListHandler::new_detached();
  ListHandler list_copy = list;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(list.push(VornValue::from_i64(i)));
  // The index equals the length, which is allowed and appends; one further would be out of bounds.
  ASSERT_TRUE(list_copy.insert(5, VornValue::from_i64(5)));
  // Takes 1, 2 and 3 out of 0 to 5 and leaves 0, 4, 5, so index 3 below is exactly the end.
  ASSERT_TRUE(list.delete_(1, 3));
  ASSERT_TRUE(list.delete_(3, 0));  // at the end: nothing to remove
  EXPECT_EQ(list_copy.len(), 3u);
  EXPECT_EQ(list.get_value(),
            VornValue::from_list({VornValue::from_i64(0), VornValue::from_i64(4), VornValue::from_i64(5)}));

  CounterHandler counter = CounterHandler::new_detached();
  CounterHandler counter_copy = counter;
  ASSERT_TRUE(counter.increment(2.5));
  // Increments are signed and add up across the copies: 2.5 - 1 = 1.5.
  ASSERT_TRUE(counter_copy.increment(-1));
  EXPECT_EQ(counter.get_value(), 1.5);

  // Fresh detached handlers share nothing.
  EXPECT_EQ(MapHandler::new_detached().get_value("a"), std::nullopt);
  EXPECT_EQ(CounterHandler::new_detached().get_value(), 0);
}

TEST(DetachedHandlers, RefuseBadArguments) {
  TextHandler text = TextHandler::new_detached();
  ASSERT_TRUE(text.insert_unicode(0, "abc"));
  ListHandler list = ListHandler::new_detached();
  ASSERT_TRUE(list.push(VornValue::from_i64(1)));
  MapHandler map = MapHandler::new_detached();
  // The container sits one level down inside a list, so a check that looked only at the outer
  // value would miss it.
  VornValue nested = VornValue::from_list({VornValue::from_container(ContainerID::normal(1, 0, ContainerType::text()))});
  // The lambdas capture the handlers by reference, so the cases run against the same three values.
  // A refused edit that still changed something would shift the lengths reported later or fail the
  // checks at the end.
  struct Case {
    const char* what;
    std::function<std::expected<void, VornError>()> edit;
    std::string error;  // the error's debug form
  } cases[] = {
      {"text insert past the end", [&] { return text.insert_unicode(4, "x"); }, "OutOfBound pos 4 len 3"},
      {"empty text past the end", [&] { return text.insert_unicode(4, ""); }, "OutOfBound pos 4 len 3"},
      {"text delete past the end", [&] { return text.delete_unicode(2, 2); }, "OutOfBound pos 4 len 3"},
      {"text delete that overflows", [&] { return text.delete_unicode(1, UINT64_MAX); },
       "OutOfBound pos 18446744073709551615 len 3"},
      {"list insert past the end", [&] { return list.insert(2, VornValue::null()); }, "OutOfBound pos 2 len 1"},
      {"list delete of none past the end", [&] { return list.delete_(2, 0); }, "OutOfBound pos 2 len 1"},
      {"list push of a container", [&] { return list.push(nested); }, "ArgErr"},
      {"map insert of a container", [&] { return map.insert("k", nested); }, "ArgErr"},
  };
  for (const auto& c : cases) {
    auto r = c.edit();
    // Reading error() is valid only when the result holds an error, so the test has to stop here
    // on an unexpected success.
    ASSERT_FALSE(r) << c.what;
    // Stays in place for any other kind of error, so a wrong kind shows up as a mismatch in the
    // comparison below.
    std::string shown = "other";
    // For a delete the reported position is its end: 2 + 2 = 4 against a length of 3. When start
    // plus length does not fit in 64 bits, as with 1 + UINT64_MAX, the largest value is reported
    // instead of a sum wrapped round to 0.
    if (const auto* e = r.error().get<VornError::OutOfBound>()) {
      shown = "OutOfBound pos " + std::to_string(e->pos) + " len " + std::to_string(e->len);
    } else if (r.error().is<VornError::ArgErr>()) {
      shown = "ArgErr";
    }
    EXPECT_EQ(shown, c.error) << c.what;
  }
  // Nothing changed.
  EXPECT_EQ(text.to_string(), "abc");
  EXPECT_EQ(list.len(), 1u);
  EXPECT_EQ(map.get_value("k"), std::nullopt);
}

TEST(DetachedHandlers, TransactionFormsNeedADocument) {
  kestrane::base::FakeEnv env;
  VornDoc doc(1, env);
  TextHandler text = TextHandler::new_detached();
  ASSERT_TRUE(text.insert_unicode(0, "abc"));
  MapHandler map = MapHandler::new_detached();
  ListHandler list = ListHandler::new_detached();
  // The text and the list start with content, so their deletes name ranges that exist and can fail
  // only because the handlers are detached.
  ASSERT_TRUE(list.push(VornValue::from_i64(1)));
  CounterHandler counter = CounterHandler::new_detached();
  using Edit = std::function<std::expected<void, VornError>(Transaction&)>;
  struct Case {
    const char* what;
    Edit edit;
  } cases[] = {
      {"text insert", [&](Transaction& t) { return text.insert_with_txn(t, 1, "x"); }},
      {"text delete", [&](Transaction& t) { return text.delete_with_txn(t, 0, 1); }},
      {"map insert", [&](Transaction& t) { return map.insert_with_txn(t, "k", VornValue::from_i64(1)); }},
      {"map delete", [&](Transaction& t) { return map.delete_with_txn(t, "k"); }},
      {"list insert", [&](Transaction& t) { return list.insert_with_txn(t, 0, VornValue::null()); }},
      {"list push", [&](Transaction& t) { return list.push_with_txn(t, VornValue::null()); }},
      {"list delete", [&](Transaction& t) { return list.delete_with_txn(t, 0, 1); }},
      {"counter increment", [&](Transaction& t) { return counter.increment_with_txn(t, 1); }},
  };
  for (const auto& c : cases) {
    std::optional<VornError> seen;
    // The callback reports success even when the edit fails, so the transaction itself goes
    // through. The edit's error leaves by way of seen, which is reset for each case.
    ASSERT_TRUE(doc.run_in_txn([&](Transaction& t) -> std::expected<void, VornError> {
      auto r = c.edit(t);
      if (!r) seen = r.error();
      return {};
    }));
    ASSERT_TRUE(seen) << c.what;
    const auto* misuse = seen->get<VornError::MisuseDetachedContainer>();
    // get returns null when the error is of another kind, so this must come before method is read.
    ASSERT_NE(misuse, nullptr) << c.what;
    EXPECT_EQ(misuse->method, "inner_state");
    EXPECT_EQ(seen->display(), kDetachedMisuseText);
  }
  // The transaction recorded nothing and the detached values are untouched.
  doc.commit();
  EXPECT_TRUE(doc.oplog_frontiers().empty());
  EXPECT_EQ(text.to_string(), "abc");
  EXPECT_EQ(list.len(), 1u);
  EXPECT_EQ(counter.get_value(), 0);
}

TEST(HandlerUnion, EveryKindIsItsOwnTypedHandler) {
  kestrane::base::FakeEnv env;
  VornDoc doc(1, env);
  struct Case {
    ContainerType type;
    // The place of the typed handler within the union. Reordering the alternatives would change
    // these numbers.
    std::size_t index;
  } cases[] = {
      {ContainerType::text(), 0}, {ContainerType::map(), 1},  {ContainerType::list(), 2},
      {ContainerType::movable_list(), 3}, {ContainerType::tree(), 4}, {ContainerType::counter(), 5},
  };
  for (const auto& c : cases) {
    ContainerID id = ContainerID::root("r", c.type);
    // The document is new and has not met this id, so the arena lookup below succeeds only because
    // attaching registers the container.
    Handler attached = Handler::attached(id, &doc);
    EXPECT_EQ(attached.variant().index(), c.index) << debug_string(id);
    EXPECT_TRUE(attached.is_attached());
    EXPECT_EQ(attached.kind(), c.type);
    EXPECT_EQ(attached.id(), id);
    EXPECT_EQ(attached.doc(), &doc);
    EXPECT_TRUE(doc.arena().id_to_idx(id).has_value());

    Handler detached = Handler::new_detached(c.type);
    EXPECT_EQ(detached.variant().index(), c.index) << debug_string(id);
    EXPECT_FALSE(detached.is_attached());
    // A detached handler belongs to no document and has no id of its own, so it reports a
    // placeholder that still carries its kind.
    EXPECT_EQ(detached.id(), ContainerID::placeholder(c.type));
    EXPECT_EQ(detached.doc(), nullptr);
  }
  Handler unknown = Handler::attached(ContainerID::normal(1, 2, ContainerType::unknown(9)), &doc);
  EXPECT_NE(unknown.get<UnknownHandler>(), nullptr);
  EXPECT_TRUE(unknown.is_attached());
  // An unknown kind can be attached to an existing id, but asking for a detached one is a fault,
  // not an error to return. The cast to void marks the result as unused on purpose.
  EXPECT_THROW((void)Handler::new_detached(ContainerType::unknown(9)), Fault);
}

TEST(HandlerUnion, MapEntriesOfChildContainersComeBackAsHandlers) {
  kestrane::base::FakeEnv env;
  VornDoc doc(1, env);
  MapHandler map = doc.get_map("m");
  // Peer 1 with counter 0 is the id of the first op this document writes, which is the op just
  // below that stores the child.
  ContainerID child = ContainerID::normal(1, 0, ContainerType::counter());
  // A child written as a raw op: the handlers refuse container values.
  ASSERT_TRUE(doc.run_in_txn([&](Transaction& t) {
    MapSet set{InternalString("child"), VornValue::from_container(child)};
    // Hands the op straight to the transaction, so the argument check in insert is not involved.
    // The same set is given twice, once as the raw op and once as the content to apply.
    return t.apply_local_op(map.idx(), RawOp{map.idx(), {}, 0, set}, OpContent(set));
  }));
  ASSERT_TRUE(map.insert("plain", VornValue::from_i64(7)));
  // get_value returns the stored container id as a plain value, while get turns the same entry
  // into a handler attached to the document.
  EXPECT_EQ(map.get_value("child"), VornValue::from_container(child));
  auto got = map.get("child");
  // Two things can be missing: the entry itself, and a handler when the entry is a plain value.
  // Both are checked before the pointer is used.
  ASSERT_TRUE(got && got->handler());
  const auto* counter = got->handler()->get<CounterHandler>();
  ASSERT_NE(counter, nullptr);
  EXPECT_TRUE(counter->is_attached());
  EXPECT_EQ(counter->id(), child);
  EXPECT_EQ(counter->doc(), &doc);
  EXPECT_EQ(counter->get_value(), 0);
  EXPECT_EQ(map.get("plain")->to_value(), VornValue::from_i64(7));
  // A mergeable child's marker reads as the child it stands for.
  VornValue marker = mergeable_marker(map.id(), "kid", ContainerType::text());
  ASSERT_TRUE(doc.run_in_txn([&](Transaction& t) {
    MapSet set{InternalString("kid"), marker};
    return t.apply_local_op(map.idx(), RawOp{map.idx(), {}, 0, set}, OpContent(set));
  }));
  // Works out the expected child from the map's id, the key and the marker, apart from the lookup,
  // so the two results can be compared.
  VornValue kid = resolve_mergeable_marker(map.id(), "kid", marker);
  ASSERT_EQ(kid.kind(), VornValue::Kind::Container);
  EXPECT_EQ(map.get_value("kid"), kid);
  auto kid_handler = map.get("kid");
  ASSERT_TRUE(kid_handler && kid_handler->handler());
  EXPECT_EQ(kid_handler->handler()->kind(), ContainerType::text());
  EXPECT_EQ(kid_handler->handler()->id(), kid.as_container());
  EXPECT_FALSE(map.get("absent"));
}

TEST(CounterHandlers, IncrementsAreRecordedCommittedAndLoaded) {
  kestrane::base::FakeEnv env;
  VornDoc doc(1, env);
  CounterHandler c = doc.get_counter("hits");
  EXPECT_EQ(c.get_value(), 0);
  ASSERT_TRUE(c.increment(3));
  ASSERT_TRUE(c.increment(-0.5));
  EXPECT_EQ(c.get_value(), 2.5);  // before the commit
  doc.commit();
  // Each increment is one op, so two of them bring peer 1 to 2 in the version vector.
  EXPECT_EQ(doc.oplog_vv().get(1), 2);

  auto blob = doc.export_snapshot();
  ASSERT_TRUE(blob);
  // The second document has its own peer id, so the op it adds cannot share an id with those of
  // peer 1.
  VornDoc loaded(2, env);
  ASSERT_TRUE(loaded.import(*blob));
  CounterHandler there = loaded.get_counter("hits");
  EXPECT_EQ(there.get_value(), 2.5);
  ASSERT_TRUE(there.increment(1));
  loaded.commit();
  // Exporting from the first document's version leaves out what it already has, so the update
  // carries the one increment by peer 2.
  auto update = loaded.export_updates(doc.oplog_vv());
  ASSERT_TRUE(update);
  ASSERT_TRUE(doc.import(*update));
  EXPECT_EQ(c.get_value(), 3.5);

  // Detached at an old version, with detached editing off: read-only.
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})));
  // The checkout goes back to the first op, so the value is 3 without the later -0.5 and 1.
  EXPECT_EQ(c.get_value(), 3);
  auto refused = c.increment(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<VornError::AutoCommitNotStarted>());
}

}  // namespace
}  // namespace vorn
