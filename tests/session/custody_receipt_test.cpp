/*
 * Runs a custodian, a depositor and a stranger as full cores in one process and checks the signed
 * receipt a custodian returns for a relay entry it takes into custody. The custodian first takes
 * the depositor's key package, then the deposit, and the receipt is read from its fake transport
 * and handed to the depositor's control dispatch. Outcomes are read from the custody counters, the
 * depositor's record of holders and its security warnings. Altered, unsigned and wrongly signed
 * receipts must be rejected and leave no record, and a custodian that cannot send a receipt must
 * still accept the deposit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/log.h"
#include "protocol/control_dispatch.h"
#include "protocol/control_signing.h"
#include "relay/custodian.h"
#include "relay/custody_receipt.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/service_events.h"
#include "session/sessions_core.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {


using relay::CustodyCounters;
using protocol::SecurityWarningKind;

protocol::ProtocolConfig receipt_config(bool data_layer) {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.encryption.enabled = true;
  // Key packages move only when a test asks for them, so the last frame sent in
  // take_key_package_of is the one it requested.
  c.encryption.auto_key_exchange = false;
  c.data.enabled = data_layer;
  c.custody.enabled = true;
  c.custody.stranger_max_entries = 4;
  c.custody.stranger_max_bytes = 65'536;
  return c;
}

// A core with the session layer, and MLS unless told otherwise.
struct ReceiptNode {
  // Declared before f because f's initializer takes it by name: members are built in declaration
  // order, so the pointer must already exist when the core is constructed.
  std::shared_ptr<SessionsModule> layer;
  protocol::testing::CoreFixture f;
  ReceiptNode(std::size_t skew, bool data_layer, bool with_mls = true)
      : f(receipt_config(data_layer), testing::with_sessions_module(layer)) {
    // Draws skew bytes from this node's random source before MLS starts, so nodes with skews 0, 7
    // and 13 do not go on from the same point of the stream and end up with the same identity.
    std::vector<std::uint8_t> skip(skew);
    f.env->random_bytes(skip);
    f.add_transport(protocol::TransportType::Ble);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start throws instead.
    if (with_mls &&
        !f.core->initialize_mls(std::make_shared<kestrane::testing::MemoryMlsStorage>(),
                                std::make_shared<kestrane::testing::MemoryProtocolStateStore>()))
      throw std::runtime_error("initialize_mls");
  }
  const std::string& id() const { return f.core->owners().installation.local_user_id(); }
  const CustodyCounters& counters() { return f.relay_module->custody().counters(); }
  // The peer's key package, as the control dispatch hands it over.
  void take_key_package_of(ReceiptNode& peer) {
    // A failed assertion here ends only this helper, not the calling test. The package is
    // addressed to this node, and its marker is cut off before delivery because the handler takes
    // the body alone.
    ASSERT_TRUE(peer.layer->sessions().send_key_package(id(), false));
    const std::string& content = peer.f.factory.transports->sent.back().content;
    ASSERT_TRUE(content.starts_with(kKeyPackageMarker));
    testing::deliver_key_package(*layer, peer.id(), content.substr(kKeyPackageMarker.size()), true, std::nullopt);
  }
  protocol::DispatchOutcome receive(core::Message m, const std::string& from_link) {
    // Sets the link on the by-value copy, so the caller's message stays unchanged and can be fed
    // again. The link peer is given separately from the message's sender.
    m.transport_peer_id = from_link;
    return f.core->owners().inbound.dispatch_control_message(m, static_cast<std::uint8_t>(core::TransportType::Ble));
  }
  std::size_t warnings(SecurityWarningKind kind) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise, over the whole log since the node was
    // built.
    for (const auto& w : f.log.of<protocol::event::SecurityWarning>()) n += w.reason_code == kind;
    return n;
  }
};

// The depositor's sealed frame for a third party, sent by the depositor and
// still tracked in its outbox, as the custodian's relay queue holds it.
router::RelayQueueEntry deposit_of(ReceiptNode& depositor) {
  core::Message m = protocol::testing::make_message(1, "carol");
  m.sender = protocol::testing::user(depositor.id());
  m.content = "__MLS_ENC__ciphertext";
  // The outbox entry gets its own copy of m, so this must come before the move below. Both carry
  // the id built from 1, under which the tests later look up the holder.
  depositor.f.core->owners().send_road.outbox().admit(delivery::OutboxEntry{m, 1, 0, 0, std::nullopt, true});
  return router::RelayQueueEntry{std::move(m), {}, depositor.id(), std::string(relay::kDataCustodyClass),
                                 std::nullopt, 0};
}

// Shared setup: three nodes with the data layer on, the depositor being the custodian's one BLE
// neighbour, over which the receipt goes back.
struct CustodyReceipts : ::testing::Test {
  ReceiptNode custodian{0, true}, depositor{7, true}, stranger{13, true};
  CustodyReceipts() {
    custodian.f.factory.transports->links = {protocol::LinkNeighbor{depositor.id(), -60, protocol::TransportType::Ble}};
  }
  // The receipt the custodian sends for the deposit.
  core::Message deposit_and_take_receipt() {
    // Must come before the deposit: the custodian learns from this package that the depositor
    // advertises the custody entry, and otherwise withholds the receipt.
    custodian.take_key_package_of(depositor);
    custodian.f.relay_module->deposit_into_custody(deposit_of(depositor));
    const auto& sends = custodian.f.factory.transports->link_sends;
    // Guards the index below, and throws because ASSERT macros cannot be used in a function that
    // returns a value.
    if (sends.size() != 1) throw std::runtime_error("no receipt sent");
    return sends[0].second;
  }
};

TEST_F(CustodyReceipts, SignedWithTheCustodiansIdentityAndRecordedByTheDepositor) {
  const core::Message receipt = deposit_and_take_receipt();
  EXPECT_EQ(custodian.counters().receipts_sent, 1u);
  EXPECT_EQ(custodian.f.factory.transports->link_sends[0].first, depositor.id());
  EXPECT_EQ(receipt.sender.as_str(), custodian.id());
  EXPECT_TRUE(receipt.content.starts_with(protocol::kCustodyReceiptMarker));
  EXPECT_TRUE(receipt.metadata.contains(std::string(protocol::kCtrlSigKey)));
  EXPECT_TRUE(receipt.metadata.contains(std::string(protocol::kCtrlPkKey)));

  EXPECT_EQ(depositor.receive(receipt, custodian.id()).kind, protocol::DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(depositor.counters().receipts_recorded, 1u);
  // The hold is looked up by message id and custodian together. It ends at the depositor's own
  // clock plus the custody hold length, so the exact comparison needs that clock to stand still
  // after the receipt is taken.
  const auto until =
      depositor.f.relay_module->custody_holders().hold_until(protocol::testing::make_id(1), custodian.id());
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, depositor.f.env->wall_clock_ms() +
                        static_cast<std::int64_t>(custodian.f.core->owners().config.custody.hold_ms));
}

TEST_F(CustodyReceipts, ForgedUnsignedAndForeignSignedReceiptsAreRefusedBeforeTheyAreRead) {
  const core::Message genuine = deposit_and_take_receipt();
  struct Case {
    const char* name;
    std::function<core::Message(const core::Message&)> make;
    SecurityWarningKind warning;
  };
  const Case cases[] = {
      {"a longer hold written into a signed receipt",
       [](const core::Message& m) {
         core::Message forged = m;
         const auto at = forged.content.find("\"hold_ms\":");
         // Everything from the hold_ms key on is replaced, closing brace included, while the
         // signature in the metadata stays, so it no longer matches the content.
         forged.content = forged.content.substr(0, at) + "\"hold_ms\":999999999}";
         return forged;
       },
       SecurityWarningKind::ControlSignatureInvalid},
      {"the signature stripped",
       [](const core::Message& m) {
         core::Message bare = m;
         bare.metadata.erase(std::string(protocol::kCtrlSigKey));
         bare.metadata.erase(std::string(protocol::kCtrlPkKey));
         return bare;
       },
       SecurityWarningKind::UnsignedControlRejected},
      {"signed by another identity in the custodian's name",
       [this](const core::Message& m) {
         core::Message claimed = m;
         // The old signature goes first, then the stranger signs the same content. The sender
         // field still names the custodian, so the signature itself is sound but its key belongs
         // to another address.
         claimed.metadata.erase(std::string(protocol::kCtrlSigKey));
         claimed.metadata.erase(std::string(protocol::kCtrlPkKey));
         if (!stranger.layer->sign_control_message(claimed)) throw std::runtime_error("sign");
         return claimed;
       },
       SecurityWarningKind::SenderAddressMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Message bad = c.make(genuine);
    EXPECT_EQ(depositor.receive(bad, custodian.id()).kind, protocol::DispatchOutcome::Kind::Rejected);
    // The depositor is shared by all cases and its log accumulates. Exactly one is right because
    // each case raises a different kind of warning.
    EXPECT_EQ(depositor.warnings(c.warning), 1u);
  }
  EXPECT_EQ(depositor.counters().receipts_recorded, 0u);
  // A zero here as well shows that the frames were stopped at the dispatch, before the custody
  // code could count them as refused.
  EXPECT_EQ(depositor.counters().receipts_refused, 0u);
  EXPECT_FALSE(
      depositor.f.relay_module->custody_holders().hold_until(protocol::testing::make_id(1), custodian.id()));
  // The genuine one still goes through afterwards.
  EXPECT_EQ(depositor.receive(genuine, custodian.id()).kind, protocol::DispatchOutcome::Kind::Consumed);
  // The forgeries were copies with the same message id, so this also shows that a rejected frame
  // does not use up that id for the genuine receipt.
  EXPECT_EQ(depositor.counters().receipts_recorded, 1u);
}

// Each case builds fresh nodes, so the counters start from zero. The deposit is accepted every
// time, and only the receipt is missing, counted once as not sent.
TEST(CustodyReceiptWithheld, WithoutTheAdvertisementOrWithoutMlsNothingIsSent) {
  struct Case {
    const char* name;
    bool custodian_mls, depositor_data_layer, custodian_data_layer;
    const char* log;
  };
  const Case cases[] = {
      {"the depositor's key package lacks the custody entry", true, false, true,
       "Receipt withheld: the depositor does not advertise the custody entry"},
      {"the custodian keeps no custody entries with its data layer off", true, true, false,
       "Receipt withheld: the depositor does not advertise the custody entry"},
      {"no MLS at the custodian", false, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptNode custodian{0, c.custodian_data_layer, c.custodian_mls}, depositor{7, c.depositor_data_layer};
    custodian.f.factory.transports->links = {protocol::LinkNeighbor{depositor.id(), -60, protocol::TransportType::Ble}};
    custodian.take_key_package_of(depositor);
    // Created after the key package exchange, so it captures only what the deposit logs.
    base::log::CaptureSink capture;
    custodian.f.relay_module->deposit_into_custody(deposit_of(depositor));
    EXPECT_EQ(custodian.counters().accepted, 1u);
    EXPECT_EQ(custodian.counters().receipts_not_sent, 1u);
    EXPECT_EQ(custodian.counters().receipts_sent, 0u);
    EXPECT_TRUE(custodian.f.factory.transports->link_sends.empty());
    // The log column serves only as a flag: a text expects the message once, and null, the case
    // without MLS, expects that it is not logged.
    EXPECT_EQ(capture.with_message("Receipt withheld: the depositor does not advertise the custody entry").size(),
              c.log ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestrane::session
