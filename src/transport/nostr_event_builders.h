#pragma once

// The five events the Nostr transport publishes, and the ids under which it
// hands its own publications to the host. Every builder draws its time and
// randomness from the Env it is given and takes no lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/env.h"
#include "crypto/nostr_error.h"
#include "crypto/nostr_event.h"
#include "crypto/nostr_keys.h"
#include "protocol_api/error/transport_error.h"

namespace kestrane::transport {

inline constexpr std::uint32_t kNostrKindPlainFrame = 4;
inline constexpr std::uint32_t kNostrKindSealedFrame = 1059;
inline constexpr std::uint32_t kNostrKindKeyPackageRecord = 30443;
inline constexpr std::uint32_t kNostrKindDiscoveryRecord = 30777;
inline constexpr std::uint32_t kNostrKindDeletion = 5;
// Sealed frames are back-dated by a random 0 to 3,600 seconds, so relays
// cannot link a frame to the moment it was sent.
inline constexpr std::uint64_t kNostrSealedBackdateSpan = 3'601;

inline constexpr std::string_view kNostrKeyPackageIdPrefix = "__nostr_kp__:";
inline constexpr std::string_view kNostrDiscoveryIdPrefix = "__nostr_disc__:";
inline constexpr std::string_view kNostrDeletionIdPrefix = "__nostr_del__:";

// A Nostr codec failure as the transport error of the same kind.
protocol::TransportError nostr_transport_error(const crypto::NostrError& error);

// Wall-clock seconds since the Unix epoch, 0 before it.
std::int64_t nostr_now_seconds(const base::Env& env);

std::expected<crypto::NostrEvent, protocol::TransportError> build_p_tagged_event(const crypto::NostrKeypair& author,
                                                                                 std::uint32_t kind,
                                                                                 std::string_view tag_value,
                                                                                 std::string content,
                                                                                 std::int64_t created_at);

// Kind 1059 under a one-time author, the frame NIP-44 sealed to the
// recipient's key (64 hex), back-dated at random.
std::expected<crypto::NostrEvent, protocol::TransportError> build_sealed_frame_event(
    base::Env& env, std::string_view recipient_key_hex, std::string_view routing_tag, base::ByteView frame);

std::expected<crypto::NostrEvent, protocol::TransportError> build_key_package_record_event(
    base::Env& env, const crypto::NostrKeypair& own, std::string_view own_routing_tag,
    std::string_view record_seal_key_hex, std::string_view d_value, base::ByteView record);

std::expected<crypto::NostrEvent, protocol::TransportError> build_discovery_record_event(
    base::Env& env, const crypto::NostrKeypair& own, std::string_view discovery_tag,
    std::string_view discovery_seal_key_hex, base::ByteView record);

// Kind 5 naming the own discovery record by its "a" coordinate.
std::expected<crypto::NostrEvent, protocol::TransportError> build_discovery_deletion_event(
    const base::Env& env, const crypto::NostrKeypair& own, std::string_view discovery_tag);

struct NostrPublicationId {
  enum class Kind : std::uint8_t { KeyPackage, Discovery, Deletion };
  Kind kind;
  std::string value;  // empty for deletions

  bool operator==(const NostrPublicationId&) const = default;
};

// Classifies a message id by its prefix (bytes, case-sensitive).
std::optional<NostrPublicationId> parse_nostr_publication_id(std::string_view message_id);

}  // namespace kestrane::transport
