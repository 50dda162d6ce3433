// An attachment's bytes inside a group, over three real handles: Alice asks
// Bob by name, Bob's application provides the bytes, and they reach Alice
// as pieces under the group's keys that she joins and checks; Carol, who
// asked nothing, is handed nothing.

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "ffi/data_store_object.h"
#include "group_scene.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

TEST(GroupSpaceAttachment, BytesProvidedInsideTheGroupReachOnlyWhoAsked) {
  kestrane::testing::ScratchDir root("kestrane-ffi-group-attachment");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  const std::string& space = t.group_id;
  auto at_alice = DataStore::construct_new(*t.alice.handle);
  auto at_bob = DataStore::construct_new(*t.bob.handle);
  // Three pieces: two of 32 KiB and a shorter last one.
  base::Bytes bytes(70'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string hash = at_alice->attachment_hash(bytes);
  t.drain(t.alice), t.drain(t.bob), t.drain(t.carol);

  auto asked = at_alice->fetch_attachment_from(space, t.bob.addr, hash);
  ASSERT_TRUE(asked) << asked.error().display();
  t.settle();
  const std::string at_bob_events = t.drain(t.bob);
  EXPECT_NE(at_bob_events.find("\"type\":\"data_attachment_requested\""), std::string::npos) << at_bob_events;
  EXPECT_EQ(t.drain(t.carol).find("data_attachment_requested"), std::string::npos);

  auto provided = at_bob->provide_attachment(space, t.alice.addr, hash, bytes);
  ASSERT_TRUE(provided) << provided.error().display();
  t.settle();
  const std::string at_alice_events = t.drain(t.alice);
  const std::string want = "\"data\":\"" + base::base64_encode(bytes) + "\"";
  EXPECT_NE(at_alice_events.find("\"type\":\"data_attachment_received\""), std::string::npos);
  EXPECT_NE(at_alice_events.find(want), std::string::npos);
  EXPECT_EQ(t.drain(t.carol).find("data_attachment_received"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::ffi
