#include <gtest/gtest.h>

#include <functional>

#include "mls/canonical_payload.h"
#include "rfc9420/codec.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;
using testing::open_session;

base::ByteView text(std::string_view s) { return base::as_bytes(s); }

// A genuine session message with its epoch rewritten: the header is not
// authenticated before the epoch check, so anyone can make one.
mls::EncryptedMessage with_epoch(mls::EncryptedMessage m, std::uint64_t epoch) {
  auto decoded = rfc9420::decode<rfc9420::MlsMessage>(m.ciphertext).value();
  std::get<rfc9420::PrivateMessage>(decoded.body).epoch = epoch;
  m.ciphertext = rfc9420::encode(decoded);
  m.epoch = epoch;
  return m;
}

struct SecurityCase {
  const char* name;
  std::function<void(Node& a, Node& b)> run;
};

const SecurityCase kCases[] = {
    {"a group Welcome does not confirm the inviter's one-to-one session",
     [](Node& a, Node& b) {
       ASSERT_TRUE(b.sessions->mls_import_key_package(a.id(), a.key_package()));
       ASSERT_TRUE(b.sessions->mls_create_session(a.id()));
       auto group = a.mls->create_group("g").value();
       auto added = a.mls->add_member(group.group_id, b.id(), b.key_package()).value();
       ASSERT_TRUE(b.sessions->mls_process_welcome(added.welcome));
       EXPECT_EQ(b.est().session_status(a.id()).value(), protocol::EstablishmentState::SessionPending);
       EXPECT_FALSE(b.est().is_confirmed(a.id()));
     }},
    {"a group message does not confirm the sender's one-to-one session",
     [](Node& a, Node& b) {
       ASSERT_TRUE(b.sessions->mls_import_key_package(a.id(), a.key_package()));
       ASSERT_TRUE(b.sessions->mls_create_session(a.id()));
       auto group = a.mls->create_group("g").value();
       auto added = a.mls->add_member(group.group_id, b.id(), b.key_package()).value();
       ASSERT_TRUE(b.sessions->mls_process_welcome(added.welcome));
       auto sent = a.mls->encrypt_group_message(group.group_id, text("to the group")).value();
       auto plain = b.sessions->mls_decrypt(sent);
       ASSERT_TRUE(plain && *plain);
       EXPECT_FALSE(b.est().is_confirmed(a.id()));
     }},
    {"a forged wrong-epoch frame leaves the session in place",
     [](Node& a, Node& b) {
       open_session(a, b);
       auto genuine = a.mls->encrypt_for_session(b.id(), text("one")).value();
       auto forged = b.sessions->mls_decrypt(with_epoch(genuine, genuine.epoch + 5));
       ASSERT_FALSE(forged.has_value());
       b.sessions->handle_epoch_desync(a.id());
       EXPECT_TRUE(b.mls->has_session(a.id()).value());
       EXPECT_TRUE(b.ports.sent.empty());
       EXPECT_TRUE(b.state.records.contains({"session_states", a.id()}));
       auto plain = b.sessions->mls_decrypt(genuine);
       ASSERT_TRUE(plain && *plain);
     }},
    {"a re-key is rate limited and a failed one gives its window back",
     [](Node& a, Node& b) {
       open_session(a, b);
       a.ports.fail_send = true;
       EXPECT_FALSE(a.sessions->rekey_session(b.id()).has_value());
       EXPECT_TRUE(a.mls->has_session(b.id()).value());
       a.ports.fail_send = false;
       EXPECT_TRUE(a.sessions->rekey_session(b.id()).value());
       auto packages = a.ports.sent_with(kKeyPackageMarker);
       ASSERT_EQ(packages.size(), 1u);
       EXPECT_TRUE(read_key_package_payload(packages[0]).value().session_reset);
       EXPECT_FALSE(a.mls->has_session(b.id()).value());
       EXPECT_FALSE(a.state.records.contains({"session_states", b.id()}));
       open_session(a, b);
       EXPECT_FALSE(a.sessions->rekey_session(b.id()).value());
     }},
    {"a flood of re-key windows drops the oldest, not every peer's",
     [](Node& a, Node&) {
       for (std::size_t i = 0; i < kRekeyWindowCapacity + 1; ++i) {
         ASSERT_TRUE(a.est().allow_rekey_attempt("peer-" + std::to_string(i)));
       }
       EXPECT_TRUE(a.est().allow_rekey_attempt("peer-0"));
       EXPECT_FALSE(a.est().allow_rekey_attempt("peer-2"));
       EXPECT_FALSE(a.est().allow_rekey_attempt("peer-" + std::to_string(kRekeyWindowCapacity)));
     }},
    {"a pending entry larger than a recipient's share is refused, the queue kept",
     [](Node& a, Node& b) {
       auto& q = a.sessions->pending();
       core::PendingMessage small;
       small.content = "kept";
       ASSERT_TRUE(q.queue(b.id(), small, "t"));
       core::PendingMessage big;
       big.content.assign(kPendingPerRecipientBytes, 'x');
       auto refused = q.queue(b.id(), big, "t");
       ASSERT_FALSE(refused.has_value());
       EXPECT_EQ(q.size(), 1u);
       EXPECT_TRUE(a.ports.events_of<protocol::event::MessageFailed>().empty());
     }},
    {"a decryption confirms only the sender's own session",
     [](Node& a, Node& b) {
       open_session(a, b);
       EXPECT_FALSE(a.est().is_confirmed(b.id()));
       auto reply = b.mls->encrypt_for_session(a.id(), text("hi")).value();
       ASSERT_TRUE(a.sessions->mls_decrypt_from_user(reply));
       EXPECT_TRUE(a.est().is_confirmed(b.id()));
       EXPECT_EQ(a.ports.flushed, std::vector<std::string>{b.id()});
     }},
};

TEST(SessionSecurity, EachAttackIsRefused) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Node a(1), b(2);
    c.run(a, b);
  }
}

}  // namespace
}  // namespace kestrane::session
