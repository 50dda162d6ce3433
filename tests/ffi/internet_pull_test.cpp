// What the host pulls for the Internet relay: the recipient and the reply
// come from the message the transport encoded, and agree with the frame the
// peer decodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fake_env.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "transport/frame_codec.h"

namespace kestrane::ffi {
namespace {

// Sends two messages from a started handle whose Internet status is up, the second replying to the
// first, and pulls both back as a host would. The helper builds that handle on the environment
// passed in. Each pulled frame's fields are compared with the send arguments, then with the
// message decoded from the frame's own bytes.
ObjectRef<Kestrane> internet_pull_handle(const char* user, std::shared_ptr<base::FakeEnv> env) {
  FfiConfig c = testing::valid_config();
  c.user_id = user;
  auto h = Kestrane::construct_new(c, std::move(env));
  EXPECT_TRUE(h) << (h ? "" : h.error().display());
  EXPECT_TRUE((*h)->start());
  EXPECT_TRUE((*h)->internet_status_changed(true));
  return std::move(*h);
}

TEST(InternetPull, RecipientAndReplyMatchTheFrame) {
  auto env = std::make_shared<base::FakeEnv>();
  ObjectRef<Kestrane> alice = internet_pull_handle("alice", env);
  auto first = alice->send_message("bob", "first", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(first);
  auto answer = alice->send_message("bob", "second", MessagePriority::Medium, *first);
  ASSERT_TRUE(answer);

  struct Expected {
    const std::string& id;
    std::optional<std::string> reply;
  };
  // Frames are expected in send order: the first carries no reply, the second names the first
  // one's id.
  for (const Expected& want : {Expected{*first, std::nullopt}, Expected{*answer, *first}}) {
    SCOPED_TRACE(want.id);
    auto frame = alice->internet_get_next_message();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->message_id, want.id);
    EXPECT_EQ(frame->recipient, "bob");
    EXPECT_EQ(frame->reply_to_msg, want.reply);
    EXPECT_FALSE(frame->relay_kind);
    auto carried = transport::deserialize_message(frame->data);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->recipient.as_str(), frame->recipient);
    EXPECT_EQ(core::display_message_id(carried->id), want.id);
  }
  // Two sends give two frames; neither was confirmed, yet a pulled frame is not handed out again
  // here.
  EXPECT_FALSE(alice->internet_get_next_message());
}

}  // namespace
}  // namespace kestrane::ffi
