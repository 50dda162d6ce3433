/*
 * Queues outgoing messages and, when the host polls, turns one item at a time into a signed relay
 * event. The poll serves key packages first, then discovery records, prepared deletions and
 * finally message frames. Events other than deletions are entered in a pending table under their
 * message id until the host confirms them, reports a failure, or a timeout or status change
 * settles them. Incoming payloads go through unseal_event_payload before receive_frame, which
 * drops what is still sealed. State is split over several small locks, and work such as encoding
 * runs after the queue's lock is released.
 */
#include "transport/nostr_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/base64.h"
#include "base/log.h"
#include "core/address.h"
#include "crypto/nip44.h"
#include "crypto/nostr_event.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol_api/message/sealed_group_frames.h"
#include "transport/confirmation_tracker.h"
#include "transport/nostr_event_builders.h"
#include "transport/transport_text.h"

namespace kestrane::transport {
namespace {

using NostrErrKind = TransportError::Kind;

constexpr std::string_view kNotAnAddressText =
    "Nostr addresses peers by their derived address, and the recipient id is not one";
constexpr std::string_view kBootstrapRefusalText =
    "the recipient's Nostr key is not known, and the bootstrap leg carries only key packages, Welcomes, "
    "MLS-sealed frames and acknowledgements";
constexpr std::string_view kRefusalLogText =
    "Nostr get_next_message() refused: this transport has no unsealed whole-message drain. Poll "
    "get_next_signed_event() instead. Outbound frames stay queued until it is polled. Logged once per transport.";
constexpr std::string_view kRefusalErrorText =
    "Nostr has no unsealed message drain: get_next_message() would return the bare protocol envelope in "
    "cleartext. Poll NostrTransport::get_next_signed_event() instead, which returns a signed, sealed [\"EVENT\", "
    "…] relay message. The queued frame is untouched.";

// The markers whose frames are MLS-sealed or public key material. A group
// frame is one only in its sealed form (group_frame_fully_sealed).
constexpr std::array<std::string_view, 3> kBootstrapMarkers = {"__MLS_KEY_PKG__", "__MLS_WELCOME__", "__MLS_ENC__"};

// Judges by shape only: long enough for a NIP-44 payload and starting with its version byte. The
// length test comes first so that an empty view is never indexed.
bool looks_sealed(base::ByteView bytes) {
  return bytes.size() >= crypto::kNip44MinPayload && bytes[0] == crypto::kNip44Version;
}

// The error kind matters: next_frame treats PeerNotReachable as final and does not retry.
Result<base::AddressBytes> recipient_address(const core::Message& message) {
  auto address = core::decode_address(message.recipient.as_str());
  if (!address) return std::unexpected(TransportError(NostrErrKind::PeerNotReachable, std::string(kNotAnAddressText)));
  return *address;
}

Result<std::pair<std::string, std::string>> relay_frame_of(const crypto::NostrEvent& event) {
  auto text = crypto::nostr_relay_event_frame(event);
  if (!text) return std::unexpected(nostr_transport_error(text.error()));
  // A frame of exactly the limit still passes. The size is that of the finished relay text, so
  // encoding overhead counts towards it.
  if (text->size() > kNostrMaxRelayFrameBytes)
    return std::unexpected(TransportError::message_too_large(text->size(), kNostrMaxRelayFrameBytes));
  return std::pair{event.id, std::move(*text)};
}

}  // namespace

// Decides what may be sent when the recipient's own key is unknown. The frame is then sealed only
// to a key derived from the recipient's address, so the content must be protected by other means
// or be public.
bool nostr_bootstrap_leg_allows(const core::Message& message) {
  for (std::string_view marker : kBootstrapMarkers)
    if (std::string_view(message.content).starts_with(marker)) return true;
  if (protocol::group_frame_fully_sealed(message.content)) return true;
  const bool no_binary = !message.binary_content || message.binary_content->empty();
  // The last case is a message with no text, binary or media metadata, the form an acknowledgement
  // takes; there is no content in it to expose.
  return message.content.empty() && no_binary && !message.media_metadata;
}

// Everything that can fail happens here, so a transport exists only with all its keys. The routing
// tag and record seal key follow from the address, while the signing key is random until
// install_signing_key replaces it.
std::expected<std::shared_ptr<NostrTransport>, TransportError> NostrTransport::create(
    std::shared_ptr<base::Env> env, const std::string& own_address_text) {
  auto address = core::decode_address(own_address_text);
  if (!address)
    return std::unexpected(TransportError(
        NostrErrKind::Configuration,
        fmt::format("Nostr transport requires this device's derived address: {}", address.error().display())));
  auto tag = crypto::nostr_routing_tag(*address);
  if (!tag) return std::unexpected(nostr_transport_error(tag.error()));
  auto seal = crypto::derive_record_seal_key(*address);
  if (!seal) return std::unexpected(nostr_transport_error(seal.error()));
  auto signing = crypto::generate_nostr_keypair(crypto::Random(*env));
  if (!signing) return std::unexpected(nostr_transport_error(signing.error()));
  return std::shared_ptr<NostrTransport>(new NostrTransport(std::move(env), own_address_text, *address,
                                                            std::move(*tag), std::move(*seal), std::move(*signing)));
}

// lookups_ is built from the member env_ because the parameter of that type has been moved from by
// then; env_ must therefore be initialised before lookups_.
NostrTransport::NostrTransport(std::shared_ptr<base::Env> env, std::string own_address_text,
                               base::AddressBytes own_address, std::string routing_tag,
                               crypto::NostrKeypair record_seal_key, crypto::NostrKeypair signing_key)
    : env_(std::move(env)),
      own_address_text_(std::move(own_address_text)),
      own_address_(own_address),
      routing_tag_(std::move(routing_tag)),
      record_seal_key_(std::move(record_seal_key)),
      signing_key_(std::move(signing_key)),
      lookups_(env_) {}

NostrTransport::~NostrTransport() = default;

// Only queues the message; sealing and signing wait until the host polls. The recipient is checked
// here as well, so an id that is not an address fails at once instead of during the drain.
Result<void> NostrTransport::send(const core::Message& message) {
  if (const TransportStatus s = status(); s != TransportStatus::Available)
    return std::unexpected(TransportError(NostrErrKind::NotAvailable, fmt::format("Nostr transport is {}", status_name(s))));
  if (auto address = recipient_address(message); !address) return std::unexpected(address.error());
  // The depth is copied out under the queue's lock so that the metrics lock can be taken after it
  // is released.
  std::size_t depth = 0;
  {
    auto q = base::lock_or_recover(outbound_);
    if (q->size() >= kNostrOutboundQueueCap)
      return std::unexpected(TransportError(
          NostrErrKind::SendFailed, fmt::format("Nostr outbound queue is full ({} messages)", kNostrOutboundQueueCap)));
    q->push_back(message);
    depth = q->size();
  }
  {
    auto m = base::lock_or_recover(metrics_);
    m->queue_depth = depth;
    // Congestion is relative to the nominal queue length, not the hard cap: half the nominal
    // length gives 0.5, and anything at or above it gives 1.
    m->congestion = std::min(1.0f, static_cast<float>(depth) / static_cast<float>(kNostrNominalQueue));
  }
  notify_messages_available();
  return {};
}

Result<std::optional<OutboundUnit>> NostrTransport::get_next_message() {
  // exchange returns the previous value, so exactly one caller logs even when several threads
  // poll. The error itself is returned on each call.
  if (!refusal_logged_.exchange(true)) KLOG_ERROR(kNostrLogTarget, std::string(kRefusalLogText));
  return std::unexpected(TransportError(NostrErrKind::Configuration, std::string(kRefusalErrorText)));
}

Result<void> NostrTransport::on_data_received(base::ByteView data) {
  auto received = receive_frame(data);
  if (!received) return std::unexpected(std::move(received.error()));
  return {};
}

// A payload that still looks sealed is dropped with an empty result rather than an error, while a
// full inbound queue is an error and leaves the queued frames alone.
Result<std::optional<FrameOrigin>> NostrTransport::receive_frame(base::ByteView data) {
  if (looks_sealed(data)) {
    KLOG_WARN(kNostrLogTarget,
              "Sealed Nostr frame reached the unsealed receive path; dropping. Callers must unseal via "
              "unseal_event_payload() first.");
    return std::nullopt;
  }
  if (base::lock_or_recover(inbound_)->size() >= kNostrInboundQueueCap)
    return std::unexpected(TransportError(
        NostrErrKind::ReceiveFailed, fmt::format("Nostr inbound queue is full ({} messages)", kNostrInboundQueueCap)));
  return push_received_frame_noting_origin(inbound_, data);
}

Result<void> NostrTransport::on_data_received_from(base::ByteView data, std::string peer) {
  if (base::lock_or_recover(inbound_)->size() >= kNostrInboundQueueCap)
    return std::unexpected(TransportError(
        NostrErrKind::ReceiveFailed, fmt::format("Nostr inbound queue is full ({} messages)", kNostrInboundQueueCap)));
  return push_received_frame_from(inbound_, data, std::move(peer));
}

// Returns the payload unchanged when it is not sealed, is too large or opens with neither key. In
// the last two cases it still looks sealed, so receive_frame will drop it.
base::Bytes NostrTransport::unseal_event_payload(const std::string& author_key, base::Bytes payload) const {
  if (!looks_sealed(payload)) return payload;
  if (payload.size() > kNostrMaxSealedInbound) {
    KLOG_WARN(kNostrLogTarget, "Oversized sealed Nostr frame; not attempting to unseal",
              {"len", std::to_string(payload.size())});
    return payload;
  }
  {
    // The signing key is tried first, for senders that know this device's key. The read lock
    // covers just this attempt, so a key change need not wait for the second one.
    auto key = base::read_or_recover(signing_key_);
    if (auto opened = crypto::nip44_decrypt(*key, author_key, payload)) return std::move(*opened);
  }
  // Senders that lack the signing key seal to the key derived from this device's address, which is
  // what encode_frame does for a peer without a known key.
  auto opened = crypto::nip44_decrypt(record_seal_key_, author_key, payload);
  if (opened) {
    KLOG_DEBUG(kNostrLogTarget, "Unsealed a bootstrap-leg Nostr frame");
    return std::move(*opened);
  }
  KLOG_DEBUG(kNostrLogTarget, "Sealed Nostr frame did not unseal with either key", {"error", opened.error().display()});
  return payload;
}

// --- settlement ---

void NostrTransport::await_confirmation(const std::string& message_id) {
  (*base::lock_or_recover(pending_))[message_id] = env_->monotonic_ns();
}

// Sorts failed ids by prefix: publications are noted for their owners to queue again, and
// everything without a known prefix counts as a message frame in the metrics. Deletions fall
// through both branches and leave no trace. Callers must have removed the ids from the pending
// table already, or a frame could be counted twice.
void NostrTransport::settle_failed(const std::vector<std::string>& ids) {
  std::vector<std::string> key_packages, discovery;
  std::uint32_t frames = 0;
  for (const std::string& id : ids) {
    auto publication = parse_nostr_publication_id(id);
    if (!publication) {
      if (frames != std::numeric_limits<std::uint32_t>::max()) ++frames;
    } else if (publication->kind == NostrPublicationId::Kind::KeyPackage) {
      key_packages.push_back(std::move(publication->value));
    } else if (publication->kind == NostrPublicationId::Kind::Discovery) {
      discovery.push_back(std::move(publication->value));
    }
  }
  if (!key_packages.empty()) publications_.note_key_package_failures(key_packages);
  if (!discovery.empty()) publications_.note_discovery_failures(discovery);
  if (frames != 0) add_link_outcomes(*base::lock_or_recover(metrics_), 0, frames);
}

void NostrTransport::expire_pending() {
  const std::uint64_t now = env_->monotonic_ns();
  std::vector<std::string> expired;
  {
    auto p = base::lock_or_recover(pending_);
    for (auto it = p->begin(); it != p->end();) {
      // The first test guards the unsigned subtraction. An entry stamped 150 by another thread
      // after now was read as 100 would otherwise give a huge difference and expire at once.
      if (now > it->second && now - it->second > kNostrConfirmationTimeoutNs) {
        expired.push_back(it->first);
        it = p->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Settled after the pending lock is released, because settling takes the metrics and publication
  // locks.
  if (!expired.empty()) settle_failed(expired);
}

// Empties the table in one step under the lock, so a confirmation that arrives later finds no
// entry and adds no second outcome.
void NostrTransport::fail_all_pending() {
  std::vector<std::string> ids;
  {
    auto p = base::lock_or_recover(pending_);
    ids.reserve(p->size());
    for (auto& [id, _] : *p) ids.push_back(id);
    p->clear();
  }
  if (!ids.empty()) settle_failed(ids);
}

void NostrTransport::confirm_sent(const std::string& message_id) {
  // Whether the id was still pending decides if a frame is counted. A confirmation after the
  // timeout is not, since expiry has already recorded a failure.
  const bool was_pending = base::lock_or_recover(pending_)->erase(message_id) != 0;
  auto publication = parse_nostr_publication_id(message_id);
  if (was_pending && !publication) add_link_outcomes(*base::lock_or_recover(metrics_), 1, 0);
  // Noted even when the id is no longer pending: a late confirmation still tells the owner that
  // the record landed.
  if (publication && publication->kind == NostrPublicationId::Kind::Discovery)
    publications_.note_discovery_landed(publication->value);
}

void NostrTransport::report_send_failure(const std::string& message_id) {
  // As in confirm_sent, a frame counts only while pending, but a failed publication is noted
  // either way. The sets absorb repeated reports.
  const bool was_pending = base::lock_or_recover(pending_)->erase(message_id) != 0;
  auto publication = parse_nostr_publication_id(message_id);
  if (!publication) {
    if (was_pending) add_link_outcomes(*base::lock_or_recover(metrics_), 0, 1);
  } else if (publication->kind == NostrPublicationId::Kind::KeyPackage) {
    publications_.note_key_package_failures({publication->value});
  } else if (publication->kind == NostrPublicationId::Kind::Discovery) {
    publications_.note_discovery_failures({publication->value});
  }
}

// --- status ---

void NostrTransport::set_status(TransportStatus next) {
  TransportStatus old;
  {
    // Reading the old status and writing the new one under one lock gives each change its true
    // predecessor. What follows runs without that lock.
    auto s = base::lock_or_recover(status_);
    old = *s;
    *s = next;
  }
  if (next == TransportStatus::Available) {
    if (const std::size_t n = queued_messages())
      KLOG_INFO(kNostrLogTarget, fmt::format("Nostr transport available, {} messages pending in queue", n),
                {"pending_messages", std::to_string(n)});
  } else if (old == TransportStatus::Available) {
    // Only leaving Available fails the pending events; a change between two other states does not.
    // Queued messages are kept for the next connection, unlike in stop.
    fail_all_pending();
    if (const std::size_t n = queued_messages())
      KLOG_WARN(kNostrLogTarget, fmt::format("Nostr transport disconnected with {} messages in queue (will retry)", n),
                {"pending_messages", std::to_string(n)}, {"new_status", std::string(status_name(next))});
  }
}

Result<void> NostrTransport::stop() {
  *base::lock_or_recover(status_) = TransportStatus::Disconnected;
  // Events already handed out are counted as failed, while messages still queued are discarded
  // below without an outcome. Publications still waiting in their queues are not touched.
  fail_all_pending();
  base::lock_or_recover(outbound_)->clear();
  base::lock_or_recover(inbound_)->clear();
  return {};
}

// --- keys, watermark, filter ---

Result<void> NostrTransport::install_signing_key(base::ByteView install_secret) {
  // Derived before the write lock is taken, so a bad secret leaves the current key in use.
  auto derived = crypto::derive_nostr_signing_key(install_secret);
  if (!derived) return std::unexpected(nostr_transport_error(derived.error()));
  // Copied now because the next statement moves the key pair away.
  const std::string pubkey = derived->public_key_hex();
  *base::write_or_recover(signing_key_) = std::move(*derived);
  KLOG_DEBUG(kNostrLogTarget, "Installed persisted Nostr signing key", {"pubkey", pubkey});
  return {};
}

std::string NostrTransport::public_key_hex() const { return base::read_or_recover(signing_key_)->public_key_hex(); }

bool NostrTransport::advance_receive_watermark(std::int64_t created_at) {
  // Refusing zero and negative times here also makes the later cast to unsigned exact.
  if (created_at <= 0) return false;
  const std::int64_t ms = env_->wall_clock_ms();
  // With a clock before the epoch, now counts as 0 and the ceiling is the skew alone.
  std::int64_t ceiling = kNostrFutureSkewSeconds;
  if (ms >= 0) {
    const std::int64_t now = ms / 1000;
    // Compares against the maximum minus the skew, so the addition cannot overflow.
    ceiling = now > std::numeric_limits<std::int64_t>::max() - kNostrFutureSkewSeconds
                  ? std::numeric_limits<std::int64_t>::max()
                  : now + kNostrFutureSkewSeconds;
  }
  // The watermark never moves back, so accepting a far-future date would pin it there and hold
  // back every later advance.
  if (created_at > ceiling) {
    KLOG_DEBUG(kNostrLogTarget, "Ignoring future-dated Nostr event for the receive watermark",
               {"created_at", std::to_string(created_at)}, {"ceiling", std::to_string(ceiling)});
    return false;
  }
  auto w = base::lock_or_recover(watermark_);
  const auto value = static_cast<std::uint64_t>(created_at);
  // An equal time changes nothing and gives false; true means that the watermark moved.
  if (*w && **w >= value) return false;
  *w = value;
  return true;
}

Result<std::string> NostrTransport::subscription_filter(const std::string& subscription_id) const {
  const std::int64_t now = nostr_now_seconds(*env_);
  std::int64_t since = 0;
  // The watermark may lie ahead of the clock by the permitted skew, so it is capped at now. As now
  // is never negative, the unsigned comparison and the cast back are exact.
  if (const auto w = receive_watermark()) {
    const std::int64_t capped =
        *w > static_cast<std::uint64_t>(now) ? now : static_cast<std::int64_t>(*w);
    // Stepping back from the watermark asks again for a stretch already covered. Sealed frames
    // carry dates up to 3,600 s before they were sent, so a new frame can be dated earlier than
    // one already received.
    since = capped - kNostrWatermarkOverlap;
  } else {
    since = now - kNostrSubscriptionLookback;
  }
  // Clamps a start that falls before the epoch, as when the clock reads 0.
  if (since < 1) since = 0;
  auto text = crypto::nostr_frame_subscription(routing_tag_, subscription_id, since);
  if (!text) return std::unexpected(nostr_transport_error(text.error()));
  return std::move(*text);
}

// --- lookups ---

bool NostrTransport::request_key_package_lookup(const std::string& recipient_id) {
  if (!cold_contact_enabled()) return false;
  auto address = core::decode_address(recipient_id);
  if (!address) return false;
  // The text id drives the repeat limit, while the decoded address is what gets queued and
  // queried.
  return lookups_.request_key_package_lookup(recipient_id, *address);
}

bool NostrTransport::username_discovery_allowed() const {
  // Both switches must be on. This lock is released at the end of the condition, before the second
  // check.
  if (!*base::lock_or_recover(username_discovery_)) return false;
  return cold_contact_enabled();
}

UsernameLookupQueued NostrTransport::queue_username_lookup(const std::string& username) {
  if (!username_discovery_allowed()) return UsernameLookupQueued::NotAllowed;
  const UsernameLookupQueued r = lookups_.queue_username_lookup(username);
  // The host is woken only for a new entry; a duplicate or a refusal adds nothing to poll for.
  if (r == UsernameLookupQueued::Queued) notify_messages_available();
  return r;
}

// --- publications ---

void NostrTransport::publish_key_package_record(const std::string& key, base::Bytes record) {
  // With cold contact off the record is dropped without being noted as failed, so its owner is not
  // prompted to queue it again.
  if (!cold_contact_enabled()) return;
  if (!publications_.queue_key_package(key, std::move(record))) {
    // A full queue is reported like a relay failure, so the owner finds the key in the failed set
    // and can queue it again.
    publications_.note_key_package_failures({key});
    return;
  }
  notify_messages_available();
}

void NostrTransport::queue_discovery_publication(const std::string& username, std::string record,
                                                 DiscoveryPublicationKind kind) {
  // Only claims need permission. A retraction goes through even after discovery is switched off,
  // so that an earlier claim can still be withdrawn.
  if (kind == DiscoveryPublicationKind::Claim && !username_discovery_allowed()) return;
  if (!publications_.queue_discovery({username, std::move(record), kind})) {
    // Failures are noted by tag, the same value the host's reports carry in the message id, so
    // both reach the owner in one form.
    if (auto tag = crypto::nostr_discovery_tag(username)) publications_.note_discovery_failures({*tag});
    return;
  }
  notify_messages_available();
}

// --- the drain ---

Result<std::optional<NostrOutbound>> NostrTransport::get_next_signed_event() {
  // Expiry has no timer in this class's drain: each poll first settles events that waited too
  // long.
  expire_pending();
  if (publications_.queued_key_packages() != 0) return next_key_package();
  if (publications_.queued_discovery() != 0) return next_discovery();
  // A deletion is not entered as pending, and a lost one is not retried. Its message id is the
  // prefix followed by the event id.
  if (auto deletion = publications_.pop_deletion())
    return NostrOutbound{std::string(kNostrDeletionIdPrefix) + deletion->event_id, deletion->event_id,
                         std::move(deletion->relay_frame)};
  return next_frame();
}

Result<std::optional<NostrOutbound>> NostrTransport::next_key_package() {
  auto entry = publications_.pop_key_package();
  // The count in get_next_signed_event and this pop lock separately, so another poller may have
  // taken the entry in between; the next kind is then served instead.
  if (!entry) return next_discovery();
  const std::string message_id = std::string(kNostrKeyPackageIdPrefix) + entry->key;
  // The lambda, called on the spot, funnels the failures of building and serializing into one
  // result handled below.
  auto built = [&]() -> Result<std::pair<std::string, std::string>> {
    auto event = build_key_package_record_event(*env_, signing_key(), routing_tag_,
                                                record_seal_key_.public_key_hex(), entry->key, entry->record);
    if (!event) return std::unexpected(event.error());
    return relay_frame_of(*event);
  }();
  if (!built) {
    KLOG_ERROR(kNostrLogTarget, "Failed to build a Nostr key-package publication; slot left unpublished",
               {"slot_id", entry->key}, {"error", built.error().display()});
    // The entry has already left the queue, so noting the failure is what lets its owner supply it
    // again.
    publications_.note_key_package_failures({entry->key});
    return std::unexpected(built.error());
  }
  // Entered before the event is returned, so that the host's confirmation finds it.
  await_confirmation(message_id);
  return NostrOutbound{message_id, std::move(built->first), std::move(built->second)};
}

Result<std::optional<NostrOutbound>> NostrTransport::next_discovery() {
  auto entry = publications_.pop_discovery();
  if (!entry) return next_frame();
  auto tag = crypto::nostr_discovery_tag(entry->username);
  if (!tag) {
    KLOG_ERROR(kNostrLogTarget, "Failed to derive a Nostr discovery tag; claim left unpublished",
               {"error", tag.error().display()});
    // Without a tag there is no name to note a failure under, so the returned error is the only
    // report.
    return std::unexpected(nostr_transport_error(tag.error()));
  }
  const std::string message_id = std::string(kNostrDiscoveryIdPrefix) + *tag;
  // One copy of the key signs both the record and its deletion. A key installed in between would
  // otherwise give them different authors, and the deletion's coordinate would not name this
  // record.
  const crypto::NostrKeypair own = signing_key();
  auto built = [&]() -> Result<std::pair<std::string, std::string>> {
    auto seal = crypto::derive_discovery_seal_key(entry->username);
    if (!seal) return std::unexpected(nostr_transport_error(seal.error()));
    auto event = build_discovery_record_event(*env_, own, *tag, seal->public_key_hex(), base::as_bytes(entry->record));
    if (!event) return std::unexpected(event.error());
    return relay_frame_of(*event);
  }();
  if (!built) {
    KLOG_ERROR(kNostrLogTarget, "Failed to build a Nostr discovery publication; claim left unpublished",
               {"error", built.error().display()});
    publications_.note_discovery_failures({*tag});
    return std::unexpected(built.error());
  }
  // A retraction takes two events: the replacement record returned now, and a deletion left for a
  // later poll. A deletion that cannot be built is only logged, because the record alone already
  // carries the retraction.
  if (entry->kind == DiscoveryPublicationKind::Retraction) {
    auto deletion = build_discovery_deletion_event(*env_, own, *tag);
    if (!deletion) {
      KLOG_WARN(kNostrLogTarget, "Failed to build a Nostr discovery deletion; the tombstone still stands",
                {"error", deletion.error().display()});
    } else if (auto frame = crypto::nostr_relay_event_frame(*deletion)) {
      publications_.queue_deletion({deletion->id, std::move(*frame)});
    } else {
      KLOG_WARN(kNostrLogTarget, "Failed to serialize a Nostr discovery deletion; the tombstone still stands",
                {"error", frame.error().display()});
    }
  }
  await_confirmation(message_id);
  return NostrOutbound{message_id, std::move(built->first), std::move(built->second)};
}

// Takes the oldest message and encodes it without holding the queue's lock, so senders are not
// blocked. On failure the message is either dropped for good or put back.
Result<std::optional<NostrOutbound>> NostrTransport::next_frame() {
  std::optional<core::Message> next;
  {
    auto q = base::lock_or_recover(outbound_);
    if (q->empty()) return std::nullopt;
    next = std::move(q->front());
    q->pop_front();
  }
  const std::string message_id = core::display_message_id(next->id);
  auto built = encode_frame(*next);
  if (built) {
    // Success clears the count of earlier failures, so the table keeps no ids of delivered work.
    base::lock_or_recover(seal_attempts_)->erase(message_id);
    await_confirmation(message_id);
    return NostrOutbound{message_id, std::move(built->first), std::move(built->second)};
  }
  // A frame too large, or refused on the bootstrap leg, stays so: no retry.
  const NostrErrKind kind = built.error().kind();
  if (kind == NostrErrKind::MessageTooLarge || kind == NostrErrKind::PeerNotReachable) {
    drop_frame_permanently(message_id, built.error());
  } else if (count_seal_attempt(message_id) >= kNostrSealAttempts) {
    drop_frame_permanently(message_id, built.error());
  } else {
    // Put back at the front to keep its place ahead of newer messages. The error is still returned
    // below, so an error from a poll does not mean that the queue is empty.
    base::lock_or_recover(outbound_)->push_front(std::move(*next));
  }
  return std::unexpected(built.error());
}

Result<std::pair<std::string, std::string>> NostrTransport::encode_frame(const core::Message& message) {
  auto address = recipient_address(message);
  if (!address) return std::unexpected(address.error());
  auto tag = crypto::nostr_routing_tag(*address);
  if (!tag) return std::unexpected(nostr_transport_error(tag.error()));
  auto frame = encode_transport_frame(message);
  if (!frame) return std::unexpected(frame.error());
  std::optional<std::string> target;
  // The lookup also marks the key as just used, so peers being written to are evicted later. With
  // the flag off, the target stays empty and the address-derived key is used.
  if (transport_flag()) target = peer_keys_.lookup(message.recipient.as_str());
  if (!target) {
    // Asked even if the message is refused next, so that the peer's key may be known for later
    // ones. The result is ignored because a refusal within the repeat window is normal.
    request_key_package_lookup(message.recipient.as_str());
    if (!nostr_bootstrap_leg_allows(message))
      return std::unexpected(TransportError(NostrErrKind::PeerNotReachable, std::string(kBootstrapRefusalText)));
    // The recipient can derive this same key from its own address and tries it second when
    // unsealing.
    auto seal = crypto::derive_record_seal_key(*address);
    if (!seal) return std::unexpected(nostr_transport_error(seal.error()));
    target = seal->public_key_hex();
  }
  auto event = build_sealed_frame_event(*env_, *target, *tag, *frame);
  if (!event) return std::unexpected(event.error());
  return relay_frame_of(*event);
}

std::uint8_t NostrTransport::count_seal_attempt(const std::string& message_id) {
  auto a = base::lock_or_recover(seal_attempts_);
  // A new id starts at 0, so the first failure returns 1. The count stops at 255 instead of
  // wrapping to 0, which would start the retries over.
  std::uint8_t& n = (*a)[message_id];
  if (n != std::numeric_limits<std::uint8_t>::max()) ++n;
  return n;
}

void NostrTransport::drop_frame_permanently(const std::string& message_id, const TransportError& error) {
  // Forgets the attempts and counts one failed frame. The message was never entered as pending, so
  // no later settlement can count it again.
  base::lock_or_recover(seal_attempts_)->erase(message_id);
  add_link_outcomes(*base::lock_or_recover(metrics_), 0, 1);
  KLOG_ERROR(kNostrLogTarget, "Nostr event dropped permanently; it will not be published",
             {"message_id", message_id}, {"error_code", std::string(error.code())}, {"error", error.display()});
}

}  // namespace kestrane::transport
