#pragma once

// The views of the core the relay module takes when it is made: sending
// (receipts built and signed), the outbox (what it holds, the plaintext of
// a queued sealed frame), peer facts, sessions (who takes receipts, who is
// a stranger), the inbound road's own ids, events, storage (the custody
// records) and links (neighbours, link sends, the battery).

#include "protocol/events_view.h"
#include "protocol/inbound_view.h"
#include "protocol/links_view.h"
#include "protocol/outbox_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"

namespace kestrane::protocol {
class ModuleContext;
}  // namespace kestrane::protocol

namespace kestrane::relay {

struct RelayViews {
  protocol::SendingView& sending;
  protocol::OutboxView& outbox;
  protocol::PeerFactsView& peer_facts;
  protocol::SessionsView& sessions;
  protocol::InboundView& inbound;
  protocol::EventsView& events;
  protocol::StorageView& storage;
  protocol::LinksView& links;

  static RelayViews from(protocol::ModuleContext& context);
};

}  // namespace kestrane::relay
