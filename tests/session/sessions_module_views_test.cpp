// The sessions module made over its views alone: each view built straight
// over the owners of a set of parts, with no module context handed to the
// module and no core around it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "protocol/owner_kit.h"
#include "protocol_api/event/service_events.h"
#include "session/sessions_module.h"

namespace kestrane::session {
namespace {

struct PresenceViewsCase {
  const char* name;
  bool blocked;
  bool online;
  bool via_reticulum;
  // Expected: what the peer directory then says of the peer on the carrier
  // the report names, and whether a presence event was raised.
  std::optional<bool> reachable;
  bool event_raised;
};

constexpr PresenceViewsCase kPresenceViewsCases[] = {
    {"online over the relay", false, true, false, true, true},
    {"offline over the relay", false, false, false, false, true},
    {"online over Reticulum", false, true, true, true, true},
    {"blocked peer", true, true, false, std::nullopt, false},
};

TEST(SessionsModuleViews, PresenceReportsReachThePeerFactsAndEventsTheModuleTook) {
  const std::string peer = "peer-presence";
  for (const PresenceViewsCase& c : kPresenceViewsCases) {
    SCOPED_TRACE(c.name);
    protocol::testing::OwnerKit kit;
    protocol::CoreParts& parts = kit.parts;
    protocol::SendingView sending(*parts.env, parts.config, parts.send_road, parts.installation, parts.peers,
                                  parts.modules, *parts.shared);
    protocol::OutboxView outbox(parts.send_road);
    protocol::SessionQueueView session_queue(parts.send_road);
    protocol::PeerFactsView peer_facts(*parts.env, parts.peers, parts.installation);
    protocol::CapabilitiesView capabilities(parts.config, parts.peers, parts.installation, parts.modules);
    protocol::InboundView inbound(parts.inbound, parts.seen, parts.events);
    protocol::EventsView events(parts.events, parts.edges);
    protocol::StorageView storage(parts.installation);
    protocol::LinksView links(parts.transports, *parts.sender);
    SessionsModule module(parts.config, *kit.env,
                          SessionViews{sending, outbox, session_queue, peer_facts, capabilities, inbound, events,
                                       storage, links});
    if (c.blocked) parts.peers.block(peer);

    module.resend_welcome_on_presence(peer, c.online, 1'000, c.via_reticulum);

    const core::TransportType kind = c.via_reticulum ? core::TransportType::Reticulum : core::TransportType::Internet;
    EXPECT_EQ(peer_facts.reachable(peer, kind), c.reachable);
    const auto raised = kit.log.of<protocol::event::PresenceUpdated>();
    ASSERT_EQ(raised.size(), c.event_raised ? 1U : 0U);
    if (c.event_raised) {
      EXPECT_EQ(raised[0].peer_id, peer);
      EXPECT_EQ(raised[0].status, c.online ? core::PresenceStatus::Online : core::PresenceStatus::Offline);
      EXPECT_EQ(raised[0].last_seen_ms, std::optional<std::int64_t>(1'000));
    }
  }
}

}  // namespace
}  // namespace kestrane::session
