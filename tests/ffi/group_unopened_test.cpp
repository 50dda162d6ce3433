// A group message Alice could not open is never acknowledged, so that its
// sender tries again and reports it failed if it never opens: a copy whose
// frame does not read, whose ciphertext is no base64, that is not MLS at
// all, and a genuine copy while Alice's stored records of the group
// disagree (a write of the group's state cut short, as by a store written
// before its writes were made whole).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/ack_routing.h"
#include "group_scene.h"
#include "groups/group_message_payload.h"
#include "rfc9420/storage.h"

namespace kestrane::ffi {
namespace {

// Whether any frame `from` sends to `to` acknowledges the message `id`; the
// rest move on as usual.
bool acknowledges(GroupAttackScene& t, GroupAttackParty& from, GroupAttackParty& to, const core::MessageId& id) {
  bool acked = false;
  for (const core::Message& m : t.intercept(from, to)) {
    auto at = m.metadata.find(delivery::kAckFor);
    acked = acked || (at != m.metadata.end() && at->second == id.to_string());
  }
  return acked;
}

// Alice's stored tree of the group replaced by the tree of another group of
// hers, as a write of the group's state cut short after its first record
// leaves it; her process then starts again on those stores.
void tear_alices_group(GroupAttackScene& t) {
  auto other = t.alice->create_group("other");
  ASSERT_TRUE(other);
  {
    auto inner = t.alice->lock_inner_recovering();
    auto store = inner->owners().installation.mls_store();
    ASSERT_TRUE(store);
    const std::string label(rfc9420::storage_label::kTree);
    auto tree = store->load(label, rfc9420::group_key_text(base::as_bytes(other->group_id)));
    ASSERT_TRUE(tree && *tree);
    ASSERT_TRUE(store->store(label, rfc9420::group_key_text(base::as_bytes(t.group_id)), **tree));
  }
  t.restart(t.alice);
  auto info = t.alice->get_group_info(t.group_id);
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().display().find("stored group records disagree"), std::string::npos) << info.error().display();
}

TEST(GroupUnopened, AGroupMessageAliceCannotOpenIsNotAcknowledged) {
  struct Case {
    const char* name;
    // The copy Bob's host sent Alice, made unopenable (or left genuine).
    std::function<core::Message(GroupAttackScene&, core::Message)> spoil;
    std::function<void(GroupAttackScene&)> before;
  };
  auto with_content = [](std::string body) {
    return [body](GroupAttackScene&, core::Message m) {
      m.content = std::string(groups::kGroupMessageMarker) + body;
      return m;
    };
  };
  const Case cases[] = {
      {"a frame that does not read", with_content("{not json"), {}},
      {"a ciphertext that is not base64",
       with_content("{\"group_id\":\"group:x\",\"ciphertext\":\"%%%\",\"epoch\":1}"), {}},
      {"a group Alice does not hold, not MLS",
       with_content("{\"group_id\":\"group:elsewhere\",\"ciphertext\":\"AAAA\",\"epoch\":1}"), {}},
      {"a genuine copy while her group's records disagree", [](GroupAttackScene&, core::Message m) { return m; },
       tear_alices_group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = group_scene_root("kestrane-ffi-group-unopened");
    GroupAttackScene t(root.path(), {});
    if (c.before) c.before(t);
    ASSERT_TRUE(t.bob->send_group_message(t.group_id, "can Alice read this", std::nullopt, std::nullopt));
    const core::Message copy = t.take(t.bob, t.alice, groups::kGroupMessageMarker);
    const core::Message spoilt = c.spoil(t, copy);
    // Bob's copy is signed over what it held: the spoilt one is signed again.
    core::Message fed = spoilt;
    if (fed.content != copy.content) t.sign_as(t.bob, fed);
    t.feed(t.alice, t.bob.addr, fed);
    EXPECT_FALSE(acknowledges(t, t.alice, t.bob, fed.id));
    EXPECT_EQ(t.drain(t.alice).find("can Alice read this"), std::string::npos);
    // Nothing was kept of it: the same copy again is examined again, not answered as seen.
    t.feed(t.alice, t.bob.addr, fed);
    EXPECT_FALSE(acknowledges(t, t.alice, t.bob, fed.id));
  }
}

}  // namespace
}  // namespace kestrane::ffi
