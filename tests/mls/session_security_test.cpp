/*
 * Runs a table of attacks on one-to-one sessions and checks that B's install turns each down with
 * the expected error and is left in the expected state. Each row gets a fresh trio of installs.
 * Its function either opens the A–B session and misuses it, or hands B a Welcome built by
 * forge_welcome, and returns B's error text, or a marker in angle brackets if B accepted. The loop
 * matches that text against the row's prefix and then looks at what B still holds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mls/canonical_payload.h"
#include "mls_fixture.h"
#include "rfc9420/codec.h"

namespace kestrane::mls {
namespace {

using testing::Install;
using testing::text;

// Builds a Welcome by hand, outside the manager's rules: the group id, the
// signer and the members it adds are the caller's choice.
WelcomeMessage forge_welcome(Install& signer, std::string group_id, std::string inviter,
                             const std::vector<base::Bytes>& key_packages) {
  // The clock gives milliseconds and the leaf lifetime is in seconds. The window runs from an hour
  // ago to a day ahead, so the forged leaf is in date and the refusal has to come from the rule
  // under test.
  const std::uint64_t now = static_cast<std::uint64_t>(signer.env.wall_clock_ms()) / 1000;
  rfc9420::LeafOptions leaf;
  leaf.lifetime = {now - 3600, now + 86'400};
  leaf.capabilities.versions = {rfc9420::kMls10};
  leaf.capabilities.cipher_suites = {rfc9420::kSuiteX25519Aes128GcmSha256Ed25519};
  leaf.capabilities.credentials = {rfc9420::credential_type::kBasic};
  auto cred = signer.mls->credential().value();
  auto key = signer.mls->signer().value();
  auto group = rfc9420::Group::create(rfc9420::CipherSuite::suite1(), base::to_bytes(group_id), cred.credential, key,
                                      leaf, {}, MlsManager::group_config(), rfc9420::Random(signer.env))
                   .value();
  rfc9420::CommitRequest options;
  for (const auto& kp : key_packages) options.adds.push_back(rfc9420::decode<rfc9420::KeyPackage>(kp).value());
  auto result = group.commit(options, key, rfc9420::Random(signer.env)).value();
  return WelcomeMessage{std::move(group_id), rfc9420::encode(*result.welcome), std::move(inviter), std::nullopt, 0};
}

struct SecurityTrio {
  Install a{1}, b{2}, m{3};
  std::string ab() const { return session_group_id(a.id(), b.id()).value(); }
  // A and B share a session; A's first message opened it.
  void open_ab() {
    // The order matters: A needs B's key package before its first message can create the session,
    // and that message is what leaves the Welcome pending for B. A failed ASSERT leaves only this
    // function, not the attack that called it.
    ASSERT_TRUE(a.mls->import_contact_key_package(b.id(), b.key_package()).has_value());
    ASSERT_TRUE(a.mls->encrypt_for_user(b.id(), text("hi")).has_value());
    auto welcome = a.mls->get_pending_welcome(b.id()).value().value();
    ASSERT_TRUE(b.mls->accept_session_welcome(welcome).has_value());
  }
};

struct SecurityCase {
  const char* name;
  // Runs the attack; returns the error text B's install answered with.
  std::function<std::string(SecurityTrio&)> attack;
  // Compared with starts_with, so a row may leave out detail that follows the fixed part of the
  // message.
  const char* refusal_prefix;
  // Whether B still holds a working session with A afterwards.
  bool session_with_a_survives;
};

std::string error_of(const MlsResult<MlsGroupInfo>& r) { return r ? "<joined>" : r.error().display(); }

const SecurityCase kCases[] = {
    {"an Add commit inside a session",
     [](SecurityTrio& t) {
       t.open_ab();
       auto added = t.a.mls->add_member(t.ab(), t.m.id(), t.m.key_package());
       // A failure on A's own side gets a text that cannot match the prefix, so the row passes
       // only if B is the one refusing.
       if (!added) return "add failed: " + added.error().display();
       auto r = t.b.mls->process_incoming(added->commit, t.a.id());
       return r ? std::string("<merged>") : r.error().display();
     },
     "Commit not authorized: ", true},
    {"a session Welcome signed by someone other than its inviter",
     [](SecurityTrio& t) {
       // Slot and inviter are both right for A and B; only the signer, M, is wrong.
       auto forged = forge_welcome(t.m, t.ab(), t.a.id(), {t.b.key_package()});
       return error_of(t.b.mls->accept_session_welcome(forged));
     },
     "Welcome processing failed: a session Welcome must be signed by its inviter", false},
    {"a session Welcome whose tree holds a third member",
     [](SecurityTrio& t) {
       // Here A really signs and the slot is right, so the extra leaf for M is the only thing to
       // object to.
       auto forged = forge_welcome(t.a, t.ab(), t.a.id(), {t.b.key_package(), t.m.key_package()});
       return error_of(t.b.mls->process_welcome(forged));
     },
     "Welcome processing failed: a session Welcome's tree must hold exactly the inviter and the local user", false},
    {"a session Welcome relabelled with another inviter",
     [](SecurityTrio& t) {
       // M's genuine session with B, presented as if A had sent it.
       auto forged = forge_welcome(t.m, session_group_id(t.m.id(), t.b.id()).value(), t.a.id(), {t.b.key_package()});
       return error_of(t.b.mls->join_session(forged));
     },
     "Welcome session-slot mismatch", false},
};

TEST(SessionSecurity, AttacksOnOneToOneSessionsAreRefused) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SecurityTrio t;
    const std::string refusal = c.attack(t);
    EXPECT_TRUE(refusal.starts_with(c.refusal_prefix)) << refusal;
    // The Welcome rows never open a session, so false here means that the refused Welcome left
    // none behind.
    EXPECT_EQ(t.b.mls->has_session(t.a.id()).value(), c.session_with_a_survives);
    if (c.session_with_a_survives) {
      auto members = t.b.mls->group_info(t.ab()).value().value().members;
      EXPECT_EQ(members.size(), 2u);
      auto reply = t.b.mls->encrypt_for_session(t.a.id(), text("still here"));
      EXPECT_TRUE(reply.has_value());
    }
  }
}

}  // namespace
}  // namespace kestrane::mls
