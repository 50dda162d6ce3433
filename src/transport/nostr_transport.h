#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/address_text.h"
#include "base/env.h"
#include "base/sync.h"
#include "crypto/nostr_keys.h"
#include "transport/frame_codec.h"
#include "transport/nostr_lookups.h"
#include "transport/nostr_peer_keys.h"
#include "transport/nostr_publications.h"
#include "transport/transport.h"

namespace kestrane::transport {

inline constexpr const char* kNostrLogTarget = "transport::nostr";
inline constexpr std::size_t kNostrMaxRelayFrameBytes = 65'536;
inline constexpr std::size_t kNostrMaxSealedInbound = 1'048'576;
inline constexpr std::uint64_t kNostrConfirmationTimeoutNs = 30'000'000'000;
inline constexpr std::uint8_t kNostrSealAttempts = 3;
inline constexpr std::int64_t kNostrFutureSkewSeconds = 900;
inline constexpr std::int64_t kNostrSubscriptionLookback = 86'400;
inline constexpr std::int64_t kNostrWatermarkOverlap = 3'900;
inline constexpr std::size_t kNostrNominalQueue = 50;
// Both message queues are bounded: a send beyond this is refused so the
// caller fails the message; an inbound frame beyond it is refused to the host.
inline constexpr std::size_t kNostrOutboundQueueCap = 1'024;
inline constexpr std::size_t kNostrInboundQueueCap = 1'024;

// One item for the host to publish: the id it confirms or fails it by, the
// event's id and the ["EVENT", …] text.
struct NostrOutbound {
  std::string message_id;
  std::string event_id;
  std::string relay_frame;

  bool operator==(const NostrOutbound&) const = default;
};

// The transport of kind Nostr. The host owns the relay connections; this
// object keeps the outbound queue (sealed only when drained), the install's
// signing key, the peers' Nostr keys, the items handed out and not yet
// settled, the receive watermark and the switches, and carries the
// library's own lookups and publications over the same drain.
//
// Every frame leaves as a kind-1059 event under a one-time author, sealed
// either to the recipient's announced key or, when that is unknown or the
// transport flag says not to look it up, to the recipient's record-seal key
// (the bootstrap leg). Anyone who knows an address can derive that key, so
// the bootstrap leg carries only frames that are public or MLS-sealed
// anyway: key packages, Welcomes, sealed messages, sealed group frames and
// acknowledgements.
//
// Thread safety: any thread may call anything. Each member has its own lock,
// no operation holds two at once, and the host's notifier is called with
// none held.
class NostrTransport final : public Transport, public protocol::NostrTransportControl {
 public:
  // Fails with the configuration error "Nostr transport requires this
  // device's derived address: {error}", or with a key derivation error.
  static std::expected<std::shared_ptr<NostrTransport>, TransportError> create(std::shared_ptr<base::Env> env,
                                                                               const std::string& own_address_text);
  ~NostrTransport() override;

  // Transport
  TransportType transport_type() const override { return TransportType::Nostr; }
  TransportStatus status() const override { return *base::lock_or_recover(status_); }
  TransportMetrics metrics() const override { return *base::lock_or_recover(metrics_); }
  Result<void> send(const core::Message& message) override;
  Result<std::optional<core::Message>> receive() override { return pop_inbound(inbound_); }
  Result<void> stop() override;
  void set_status(TransportStatus status) override;
  Result<void> on_data_received(base::ByteView data) override;
  // The same, decoding the frame once for the caller too: the origin of
  // what was queued, none when the frame was dropped.
  Result<std::optional<FrameOrigin>> receive_frame(base::ByteView data);
  Result<void> on_data_received_from(base::ByteView data, std::string peer) override;
  Result<std::optional<OutboundUnit>> get_next_message() override;
  void set_on_messages_available(std::shared_ptr<OutboundNotifier> notifier) override { notifier_.set(std::move(notifier)); }
  void confirm_sent(const std::string& message_id) override;
  void report_send_failure(const std::string& message_id) override;
  protocol::NostrTransportControl* as_nostr() override { return this; }

  // NostrTransportControl
  void set_peer_key(const std::string& user_id, const std::string& public_key) override { peer_keys_.set(user_id, public_key); }
  void remove_peer_key(const std::string& user_id) override { peer_keys_.remove(user_id); }
  std::uint8_t queue_lookup(std::string username) override {
    return static_cast<std::uint8_t>(queue_username_lookup(username));
  }
  // Whether the send path looks up the recipient's announced key; off, every
  // frame goes on the bootstrap leg.
  void set_transport_flag(bool on) override { *base::lock_or_recover(peer_key_lookup_) = on; }
  void set_cold_contact_enabled(bool on) override { *base::lock_or_recover(cold_contact_) = on; }
  void set_username_discovery_enabled(bool on) override { *base::lock_or_recover(username_discovery_) = on; }

  // Peers holding a session keep their keys when the map is full.
  void set_peer_holds_session(const std::string& user_id, bool holds) { peer_keys_.set_holds_session(user_id, holds); }
  std::size_t peer_key_count() const { return peer_keys_.size(); }

  // The next signed item: publications first (key packages, discovery
  // records, prepared deletions), then frames. None when nothing waits; an
  // error when the item could not be built (its own path decides what stays).
  Result<std::optional<NostrOutbound>> get_next_signed_event();
  // The event id and relay frame text of one outbound message.
  Result<std::pair<std::string, std::string>> encode_frame(const core::Message& message);
  Result<std::string> subscription_filter(const std::string& subscription_id) const;
  Result<void> install_signing_key(base::ByteView install_secret);
  std::string public_key_hex() const override;
  std::optional<std::uint64_t> receive_watermark() const { return *base::lock_or_recover(watermark_); }
  bool advance_receive_watermark(std::int64_t created_at);
  bool cold_contact_enabled() const { return *base::lock_or_recover(cold_contact_); }
  bool transport_flag() const { return *base::lock_or_recover(peer_key_lookup_); }
  void notify_messages_available() const { notifier_.notify(); }

  // Opens a sealed payload with the signing key, then the record-seal key;
  // anything else is answered unchanged (and dropped by on_data_received
  // when it still looks sealed).
  base::Bytes unseal_event_payload(const std::string& author_key, base::Bytes payload) const;
  std::uint8_t count_seal_attempt(const std::string& message_id);
  void drop_frame_permanently(const std::string& message_id, const TransportError& error);

  // Lookups and queries.
  bool request_key_package_lookup(const std::string& recipient_id);
  bool username_discovery_allowed() const;
  UsernameLookupQueued queue_username_lookup(const std::string& username);
  bool cancel_username_lookup(const std::string& username) { return lookups_.cancel_username_lookup(username); }
  Result<std::optional<NostrQuery>> get_next_query() { return lookups_.get_next_query(); }
  Result<std::optional<NostrResolutionRecord>> query_event_received(const std::string& query_id, base::ByteView event) {
    return lookups_.query_event_received(query_id, event);
  }
  std::optional<std::string> complete_query(const std::string& query_id) { return lookups_.complete_query(query_id); }
  const NostrLookups& lookups() const { return lookups_; }

  // Publications.
  void publish_key_package_record(const std::string& key, base::Bytes record);
  void queue_discovery_publication(const std::string& username, std::string record, DiscoveryPublicationKind kind);
  void publish_discovery_claim(const std::string& username, std::string record) {
    queue_discovery_publication(username, std::move(record), DiscoveryPublicationKind::Claim);
  }
  void publish_discovery_retraction(const std::string& username, std::string record) {
    queue_discovery_publication(username, std::move(record), DiscoveryPublicationKind::Retraction);
  }
  Result<base::Bytes> encode_publication(const core::Message& message) const { return encode_transport_frame(message); }
  void note_key_package_publication_failures(const std::vector<std::string>& keys) {
    publications_.note_key_package_failures(keys);
  }
  void note_discovery_publication_failures(const std::vector<std::string>& tags) {
    publications_.note_discovery_failures(tags);
  }
  std::vector<std::string> take_failed_key_package_publications() { return publications_.take_failed_key_packages(); }
  std::vector<std::string> take_failed_discovery_publications() { return publications_.take_failed_discovery(); }
  std::vector<std::string> take_landed_discovery_publications() { return publications_.take_landed_discovery(); }
  const NostrPublications& publications() const { return publications_; }

  const std::string& own_address_text() const { return own_address_text_; }
  const std::string& routing_tag() const { return routing_tag_; }
  const std::string& record_seal_public_key_hex() const { return record_seal_key_.public_key_hex(); }
  std::size_t queued_messages() const { return base::lock_or_recover(outbound_)->size(); }
  std::size_t pending_confirmations() const { return base::lock_or_recover(pending_)->size(); }

 private:
  NostrTransport(std::shared_ptr<base::Env> env, std::string own_address_text, base::AddressBytes own_address,
                 std::string routing_tag, crypto::NostrKeypair record_seal_key, crypto::NostrKeypair signing_key);

  void await_confirmation(const std::string& message_id);
  // Removes the ids, sends publication outcomes to their sets and counts the
  // rest as failed sends.
  void settle_failed(const std::vector<std::string>& ids);
  void expire_pending();
  void fail_all_pending();
  Result<std::optional<NostrOutbound>> next_key_package();
  Result<std::optional<NostrOutbound>> next_discovery();
  Result<std::optional<NostrOutbound>> next_frame();
  crypto::NostrKeypair signing_key() const { return *base::read_or_recover(signing_key_); }

  const std::shared_ptr<base::Env> env_;
  const std::string own_address_text_;
  const base::AddressBytes own_address_;
  const std::string routing_tag_;
  const crypto::NostrKeypair record_seal_key_;
  base::RwLock<crypto::NostrKeypair> signing_key_;
  mutable base::Mutex<TransportStatus> status_{TransportStatus::Unavailable};
  mutable base::Mutex<std::deque<core::Message>> outbound_;
  InboundQueue inbound_;
  mutable base::Mutex<std::unordered_map<std::string, std::uint64_t>> pending_;
  base::Mutex<std::unordered_map<std::string, std::uint8_t>> seal_attempts_;
  mutable base::Mutex<TransportMetrics> metrics_;
  NotifierSlot notifier_;
  mutable base::Mutex<std::optional<std::uint64_t>> watermark_;
  NostrPeerKeys peer_keys_;
  mutable base::Mutex<bool> peer_key_lookup_{true};
  mutable base::Mutex<bool> cold_contact_{true};
  mutable base::Mutex<bool> username_discovery_{false};
  std::atomic<bool> refusal_logged_{false};
  NostrLookups lookups_;
  NostrPublications publications_;
};

// Whether a frame may travel sealed only to the recipient's record-seal key:
// it is a key package, a one-to-one Welcome, an MLS-sealed message, a group
// frame in its sealed form (nothing of it readable but what MLS protects) or
// an acknowledgement carrying no content.
bool nostr_bootstrap_leg_allows(const core::Message& message);

}  // namespace kestrane::transport
