#include <gtest/gtest.h>

#include "persistence/peer_capability_records.h"
#include "persistence/per_peer_records.h"
#include "protocol_api/message/reserved_markers.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;
using testing::open_session;

// After an unblock the peer starts over: its session, the key package
// waiting for setup and their records go, and, when the peer is known and
// the exchange is on, our key package goes out again as a reset.
TEST(UnblockReset, ThePeerStartsOverFromAFreshKeyPackage) {
  struct Case {
    const char* name;
    bool known;
    bool auto_exchange;
    bool sends;
  };
  const Case cases[] = {{"known, exchange on", true, true, true},
                        {"not among the known peers", false, true, false},
                        {"exchange off", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node a{1}, b{2};
    open_session(a, b);
    a.sessions->set_settings(SessionSettings{.auto_key_exchange = c.auto_exchange});
    const std::string peer = b.id();
    a.state.records[{std::string(persistence::kPeerKeyPackagesKeyType), peer}] = base::Bytes{1};
    a.state.records[{std::string(persistence::kPeerCapabilitiesKeyType), peer}] = base::Bytes{1};
    ASSERT_TRUE(a.mls->has_session(peer).value());
    const peers::AttestationScope live{nullptr, a.id(), true, false};
    a.peers().attested().attest_rich_versions(live, peer, base::Bytes{1});
    a.peers().attested().attest_data_versions(live, peer, base::Bytes{2});

    a.sessions->reset_after_unblock(peer, c.known);

    EXPECT_FALSE(a.mls->has_session(peer).value());
    EXPECT_FALSE(a.sessions->has_pending_key_package(peer));
    EXPECT_FALSE(a.state.records.contains({std::string(persistence::kPeerKeyPackagesKeyType), peer}));
    EXPECT_FALSE(a.state.records.contains({std::string(persistence::kPeerCapabilitiesKeyType), peer}));
    EXPECT_FALSE(a.sessions->takes_sealed_envelope(peer));
    // What a group vouched for its rich content goes with the announcements;
    // the data layer ends its own part of the peer.
    EXPECT_FALSE(a.peers().attested().rich_v1(peer));
    EXPECT_TRUE(a.peers().attested().data_v2(peer));
    const auto sent = a.sent_with(protocol::kKeyPackageMarker);
    ASSERT_EQ(sent.size(), c.sends ? 1u : 0u);
    if (c.sends) {
      EXPECT_NE(sent[0].find("\"session_reset\":true"), std::string::npos) << sent[0];
    }
  }
}

}  // namespace
}  // namespace kestrane::session
