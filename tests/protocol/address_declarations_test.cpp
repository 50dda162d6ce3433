/*
 * Tests how a node declares its own address to a gateway by signing the gateway's challenge, and
 * how it judges what gateways and relays answer. The fixture runs a core on in-memory stores, and
 * the tests read back the captured log lines and the SecurityWarning events the core recorded. The
 * MLS identity has to be established first: without it no declaration can be built, and even a
 * relay's acknowledgement of our own address raises a warning. Repeated relay refusals each warn,
 * while gateway warnings are limited by time.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "mls/canonical_payload.h"
#include "mls/identity_services.h"
#include "protocol/address_declarations.h"
#include "protocol_api/event/service_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

// Attaches newly made stores on each call, so cores set up this way share no persisted state.
// False means initialisation returned an error.
bool establish_declaring_identity(testing::CoreFixture& f) {
  return f.core
      ->initialize_mls(std::make_shared<kestrane::testing::MemoryMlsStorage>(),
                       std::make_shared<kestrane::testing::MemoryProtocolStateStore>())
      .has_value();
}

struct AddressDeclarations : ::testing::Test {
  // Stays void because a failing ASSERT_TRUE returns without a value.
  void init() { ASSERT_TRUE(establish_declaring_identity(f)); }
  std::vector<event::SecurityWarning> warnings(SecurityWarningKind kind) const {
    std::vector<event::SecurityWarning> out;
    for (const auto& w : f.log.of<event::SecurityWarning>())
      if (w.reason_code == kind) out.push_back(w);
    return out;
  }
  testing::CoreFixture f;
  AddressDeclarationAnswers answers;
};

TEST_F(AddressDeclarations, GatewayChallengeMustBe32BytesAndNeedsTheIdentity) {
  struct Case {
    std::size_t length;
    bool initialised;
    const char* error;
  };
  const Case cases[] = {
      {31, true, "gateway challenge must be 32 bytes, got 31"},
      {33, true, "gateway challenge must be 32 bytes, got 33"},
      {32, false, "MLS encryption not initialized"},
  };
  for (const Case& c : cases) {
    // A new core per case keeps an identity from leaking into the uninitialised one.
    testing::CoreFixture fresh;
    if (c.initialised) {
      ASSERT_TRUE(establish_declaring_identity(fresh));
    }
    const base::Bytes challenge(c.length, 0x5A);
    // Each case breaks just one rule: the wrong lengths come with an identity, the missing
    // identity with a valid 32 bytes. The expected error can then have only one cause.
    auto built = AddressDeclarationAnswers{}.gateway_declaration(fresh.core->owners().context, fresh.core->owners().installation.mls_handle(), challenge);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().display(), c.error);
  }
}

TEST_F(AddressDeclarations, DeclarationIsSignedOverTheGatewayPayload) {
  init();
  const base::Bytes challenge(32, 0xC3);
  auto a = answers.gateway_declaration(f.core->owners().context, f.core->owners().installation.mls_handle(), challenge);
  auto b = answers.gateway_declaration(f.core->owners().context, f.core->owners().installation.mls_handle(), challenge);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->address, f.core->owners().installation.local_user_id());
  const base::Bytes payload = mls::gateway_address_payload(a->address, challenge).value();
  // The two signatures are not compared with each other; each must verify over the same payload
  // under the key its own declaration carries.
  for (const auto* d : {&*a, &*b}) EXPECT_TRUE(mls::verify_signature(d->public_key, payload, d->signature).value());
  // Another challenge is not covered.
  const base::Bytes other = mls::gateway_address_payload(a->address, base::Bytes(32, 0)).value();
  EXPECT_FALSE(mls::verify_signature(a->public_key, other, a->signature).value());
}

// For "ab" the payload is the 24-character label, the length 2 as four big-endian bytes (0, 0, 0,
// 2), the two letters, then the 32 value bytes with no length before them.
TEST(AddressDeclarationPayload, LabelOneFieldThenTheUnprefixedValue) {
  const base::Bytes value(32, 0x11);
  const base::Bytes got = mls::gateway_address_payload("ab", value).value();
  base::Bytes want = base::to_bytes("kestrane-gateway-addr-v1");
  for (char x : {'\0', '\0', '\0', '\2', 'a', 'b'}) want.push_back(static_cast<std::uint8_t>(x));
  want.insert(want.end(), value.begin(), value.end());
  EXPECT_EQ(got, want);
}

TEST_F(AddressDeclarations, RelayAnswersAreCheckedAgainstTheIdentity) {
  struct Case {
    const char* name;
    bool initialised;
    bool own_address;
    const char* log_line;
    std::size_t warnings;
  };
  // The last case acknowledges our own id and still expects a warning: without an identity nothing
  // can have been declared, so a matching address is not enough.
  const Case cases[] = {
      {"own address", true, true, "Relay bound this connection to our address; frames are attributed by address", 0},
      {"foreign address", true, false, "Relay acknowledged an address that is not ours", 1},
      {"own id before the identity", false, true, "Relay acknowledged an address declaration this node never made", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreFixture fresh;
    if (c.initialised) {
      ASSERT_TRUE(establish_declaring_identity(fresh));
    }
    base::log::CaptureSink logs;
    AddressDeclarationAnswers{}.relay_ack(fresh.core->owners().context, c.own_address ? fresh.core->owners().installation.local_user_id() : std::string("kst1other"));
    EXPECT_EQ(logs.with_message(c.log_line).size(), 1u);
    EXPECT_EQ(fresh.log.of<event::SecurityWarning>().size(), c.warnings);
  }
}

TEST_F(AddressDeclarations, RelayRefusalsWarnEveryTime) {
  init();
  answers.relay_refusal(f.core->owners().context, "busy");
  // The clock does not move between the two refusals, so a time limit like the gateway's would
  // leave one warning instead of two.
  answers.relay_refusal(f.core->owners().context, "busy");
  const auto refused = warnings(SecurityWarningKind::RelayAddressDeclarationRefused);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].peer_id, f.core->owners().installation.local_user_id());
}

TEST_F(AddressDeclarations, GatewayWarningsAreHeldToOnePer300Seconds) {
  init();
  base::log::CaptureSink logs;
  // The rounds run at 0, 99,999 and 199,998 ms, and the clock ends at 299,997 ms. Each round logs
  // both lines, but only the first raises warnings.
  for (int i = 0; i < 3; ++i) {
    answers.gateway_ack(f.core->owners().context, "kst1someoneelse");
    answers.gateway_refusal(f.core->owners().context, "no");
    f.env->advance_ms(100'000 - 1);
  }
  EXPECT_EQ(logs.with_message("Gateway acknowledged an address that is not ours").size(), 3u);
  EXPECT_EQ(logs.with_message("Gateway refused our address declaration; the carrier stays unavailable").size(), 3u);
  EXPECT_EQ(warnings(SecurityWarningKind::GatewayAddressBindingMismatch).size(), 1u);
  // The limit is kept per kind: a shared one would have swallowed this refusal, which comes right
  // after the mismatch.
  EXPECT_EQ(warnings(SecurityWarningKind::GatewayAddressDeclarationRefused).size(), 1u);
  f.env->advance_ms(3);  // 300 s after the first
  answers.gateway_ack(f.core->owners().context, "kst1someoneelse");
  answers.gateway_refusal(f.core->owners().context, "no");
  EXPECT_EQ(warnings(SecurityWarningKind::GatewayAddressBindingMismatch).size(), 2u);
  EXPECT_EQ(warnings(SecurityWarningKind::GatewayAddressDeclarationRefused).size(), 2u);
  // Our own address is not a mismatch.
  answers.gateway_ack(f.core->owners().context, f.core->owners().installation.local_user_id());
  EXPECT_EQ(logs.with_message("Gateway bound this connection to our address").size(), 1u);
}

TEST_F(AddressDeclarations, LongGatewayAddressesAreCutTo256Characters) {
  init();
  base::log::CaptureSink logs;
  answers.gateway_ack(f.core->owners().context, std::string(300, 'x'));
  const auto mismatch = warnings(SecurityWarningKind::GatewayAddressBindingMismatch);
  ASSERT_EQ(mismatch.size(), 1u);
  // 300 characters go in and 256 come out, so the sender cannot choose the size of the event.
  EXPECT_EQ(mismatch[0].peer_id, std::string(256, 'x'));
}

}  // namespace
}  // namespace kestrane::protocol
