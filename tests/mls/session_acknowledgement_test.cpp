// The tag of a one-to-one session: both of its holders make the same one,
// nobody else can, and it outlasts a restart.

#include <gtest/gtest.h>

#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;
using testing::text;

// `from` knows `to`'s key package and opens the session with its first
// message; `to` accepts the Welcome.
void open_tagged_session(Install& from, Install& to) {
  ASSERT_TRUE(from.mls->import_contact_key_package(to.id(), to.key_package()).has_value());
  ASSERT_TRUE(from.mls->encrypt_for_user(to.id(), text("hello")).has_value());
  auto welcome = from.mls->get_pending_welcome(to.id());
  ASSERT_TRUE(welcome.has_value() && welcome->has_value());
  ASSERT_TRUE(to.mls->accept_session_welcome(**welcome).has_value());
}

base::Bytes tag_of(Install& holder, const Install& peer, std::string_view what) {
  auto tag = holder.mls->session_acknowledgement_tag(peer.id(), text(what));
  EXPECT_TRUE(tag.has_value()) << tag.error().display();
  return tag.value_or(base::Bytes{});
}

TEST(SessionAcknowledgementTag, OnlyTheSessionsTwoHoldersMakeIt) {
  Install a{1}, b{2}, c{3};
  open_tagged_session(a, b);
  open_tagged_session(a, c);

  const base::Bytes ab = tag_of(a, b, "ack of m1");
  EXPECT_EQ(ab.size(), 32u);
  EXPECT_EQ(tag_of(b, a, "ack of m1"), ab);
  EXPECT_NE(tag_of(a, b, "ack of m2"), ab);
  // Another session of one of them tags the same bytes otherwise.
  EXPECT_NE(tag_of(a, c, "ack of m1"), ab);
  EXPECT_NE(tag_of(c, a, "ack of m1"), ab);
  // Without a session there is no tag to make.
  auto none = c.mls->session_acknowledgement_tag(b.id(), text("ack of m1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), MlsError::Kind::SessionNotFound);

  // The session read back from storage tags as before.
  a.restart();
  EXPECT_EQ(tag_of(a, b, "ack of m1"), ab);
}

}  // namespace
}  // namespace kestrane::mls
