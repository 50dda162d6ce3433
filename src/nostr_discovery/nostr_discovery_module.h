#pragma once

// Nostr discovery and publication as a module of the core: it holds the
// registered Nostr transport (handed in by the composer when MLS
// initialisation builds it), the install's per-install Nostr signing secret
// and receive watermark bookkeeping, the host's relay connection state, and
// the three owners of the discovery state (username resolutions, the own
// username claim, the key-package publication slots), which it keeps by the
// tick and restores at MLS initialisation.
//
// It claims no marker: what arrives over Nostr reaches it through the host's
// feed (the exports call it). It is made over the views it takes
// (`NostrViews`) and the core's configuration. A key package found on
// a relay for a cold contact is admitted with its signature and address
// binding required, its missing link identity waived.
//
// Not thread-safe: every call runs under the handle's inner lock; the
// owners' callbacks reach the views only within a call.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/env.h"
#include "core/message.h"
#include "crypto/secret_bytes.h"
#include "mls/layer_records.h"
#include "nostr_discovery/discovery_claim.h"
#include "nostr_discovery/key_package_slots.h"
#include "nostr_discovery/username_resolutions.h"
#include "persistence/persist_context.h"
#include "persistence/single_value_records.h"
#include "protocol/events_view.h"
#include "protocol/inbound_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol/session_queue_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "transport/nostr_transport.h"

namespace kestrane::protocol {
class ModuleContext;
}  // namespace kestrane::protocol

namespace kestrane::nostr_discovery {

inline constexpr std::string_view kNostrSigningSecretKeyType = "nostr_signing_secret";
inline constexpr std::size_t kNostrSigningSecretBytes = 32;
// A risen watermark is written again once it is this far past the stored one.
inline constexpr std::uint64_t kWatermarkPersistStrideSeconds = 300;

// Builds the signed key-package control message, from the local user to
// itself, that a publication slot carries; the install's Nostr key goes in
// it so a cold contact learns where to seal. The error text on failure.
using PublicationMessageBuilder = std::function<std::expected<core::Message, std::string>(
    protocol::SendingView&, protocol::PeerFactsView&, const mls::KeyPackageBundle&, const std::string& nostr_pubkey)>;

// The views the module takes; each outlives the module.
struct NostrViews {
  protocol::SendingView& sending;
  protocol::SessionQueueView& session_queue;
  protocol::PeerFactsView& peer_facts;
  protocol::SessionsView& sessions;
  protocol::InboundView& inbound;
  protocol::EventsView& events;
  protocol::StorageView& storage;

  static NostrViews from(protocol::ModuleContext& context);
};

class NostrDiscoveryModule final : public protocol::Module {
 public:
  NostrDiscoveryModule(std::shared_ptr<base::Env> env, const protocol::ProtocolConfig& config, NostrViews views);
  ~NostrDiscoveryModule() override;

  std::string_view name() const override { return "nostr_discovery"; }
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  // The key-package slots, the own claim, then the username time-outs.
  std::expected<void, protocol::ProtocolError> tick() override;
  // The publication slots, then the discovery claim; a failed
  // initialisation puts both back.
  protocol::ModuleRestore restore(persistence::DeleteBudget& share) override;
  // Peers with a confirmed session keep their Nostr keys when the key map is full.
  void peer_edge(protocol::PeerEdge edge, const std::string& peer) override;

  // --- Composition.
  // Set by the composer once the session layer exists; until then no slot is published.
  void set_publication_message(PublicationMessageBuilder builder) { publication_message_ = std::move(builder); }
  // The transport MLS initialisation built and registered; none before.
  void attach_transport(std::shared_ptr<transport::NostrTransport> nostr) { transport_ = std::move(nostr); }
  const std::shared_ptr<transport::NostrTransport>& transport() const { return transport_; }
  // After the transport is built: the signing secret, then the watermark.
  void restore_nostr_state();
  void restore_nostr_signing_secret();
  void restore_nostr_watermark();
  // Once the restored peer keys are in the transport: the peers among them
  // whose session was confirmed before the restart keep their keys when the
  // map is full, as a confirmation marks them while running.
  void restore_session_marks();

  // --- The host's relay feed.
  // Records the host's report; the previous one.
  bool set_relays_connected(bool connected) { return std::exchange(relays_connected_, connected); }
  bool relays_connected() const { return relays_connected_; }
  // A received event's creation time: raises the watermark and writes it
  // when none was written yet or it moved 300 s or more past the stored one.
  void advance_nostr_watermark(std::int64_t created_at);
  // Pause and stop: the watermark, when it differs from the stored one.
  void flush_watermark();
  // Stop: every open resolution with what it has, every pending lookup empty.
  void answer_lookups_at_stop();

  // --- Username discovery.
  std::expected<bool, protocol::ProtocolError> resolve_username(std::string_view username);
  void note_discovery_query_minted(const std::string& query_id, const std::string& username);
  void emit_username_resolution(const std::string& query_id);
  void handle_discovery_record(const std::string& query_id, const std::string& author, base::ByteView plaintext);

  // --- Cold contact.
  // A key-package record a query for `queried_address` returned.
  std::expected<void, protocol::ProtocolError> handle_key_package_resolution(base::ByteView payload,
                                                                             const std::string& queried_address);

  const KeyPackageSlots& slots() const { return slots_; }
  const DiscoveryClaim& claim() const { return claim_; }
  const UsernameResolutions& resolutions() const { return resolutions_; }
  const persistence::SingleValueMarks& marks() const { return marks_; }
  bool signing_secret_settled() const { return secret_settled_; }

 private:
  // Opens the views to the owners' callbacks for one call; closes them on exit.
  class Scope {
   public:
    explicit Scope(NostrDiscoveryModule& owner);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    NostrDiscoveryModule& owner_;
  };

  std::shared_ptr<base::Env> env_;
  const protocol::ProtocolConfig& config_;
  NostrViews views_;
  PublicationMessageBuilder publication_message_;
  std::shared_ptr<transport::NostrTransport> transport_;
  bool in_call_ = false;
  persistence::PersistContext persist_;
  persistence::SingleValueMarks marks_;
  bool secret_settled_ = false;
  // A secret installed whose store failed, reused by the next attempt.
  std::optional<crypto::SecretBytes> pending_secret_;
  bool relays_connected_ = false;
  UsernameResolutions resolutions_;
  DiscoveryClaim claim_;
  KeyPackageSlots slots_;
};

}  // namespace kestrane::nostr_discovery
