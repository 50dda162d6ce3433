/*
 * Builds the signed Nostr events the transport publishes, and reads back the ids that name its
 * publications. Frames and records are first sealed with NIP-44 to a key given in hex, then placed
 * in an event with its routing or record tags and signed. Frames use a throwaway key, while
 * records and deletions use the caller's own. Failures from the crypto layer are translated into
 * transport errors and end the build at the step where they occur.
 */
#include "transport/nostr_event_builders.h"

#include <fmt/format.h>

#include <array>

#include "base/hex.h"
#include "crypto/nip44.h"
#include "crypto/random.h"

namespace kestrane::transport {
namespace {

using protocol::TransportError;
template <class T>
using BuildResult = std::expected<T, TransportError>;

// `refusal` is a format string read at run time, so the compiler does not check it; it needs a {}
// where the reason is to appear.
BuildResult<base::Bytes> decode_key_hex(std::string_view hex, const char* refusal) {
  auto bytes = base::from_hex(hex);
  if (!bytes) {
    const char* why = bytes.error() == base::HexError::OddLength ? "Odd number of digits" : "Invalid character";
    return std::unexpected(TransportError(TransportError::Kind::Crypto, fmt::format(fmt::runtime(refusal), why)));
  }
  return std::move(*bytes);
}

// NIP-44 of `plain` from `own` to the key given as hex.
BuildResult<std::string> seal_to(base::Env& env, const crypto::NostrKeypair& own, std::string_view key_hex,
                                 const char* refusal, base::ByteView plain) {
  auto key = decode_key_hex(key_hex, refusal);
  if (!key) return std::unexpected(key.error());
  // The conversation key comes from our secret key and the other side's public key. The holder of
  // the matching secret derives the same key from our public key, which is what lets the recipient
  // open the content.
  auto conversation = crypto::nip44_conversation_key(own, *key);
  if (!conversation) return std::unexpected(nostr_transport_error(conversation.error()));
  auto sealed = crypto::nip44_encrypt(plain, *conversation, crypto::Random(env));
  if (!sealed) return std::unexpected(nostr_transport_error(sealed.error()));
  return std::move(*sealed);
}

BuildResult<crypto::NostrEvent> signed_event(const crypto::NostrKeypair& author, std::uint32_t kind,
                                             crypto::NostrTags tags, std::string content,
                                             std::int64_t created_at) {
  auto event = crypto::sign_nostr_event(author, kind, std::move(tags), std::move(content), created_at);
  if (!event) return std::unexpected(nostr_transport_error(event.error()));
  return std::move(*event);
}

}  // namespace

TransportError nostr_transport_error(const crypto::NostrError& error) {
  switch (error.kind()) {
    case crypto::NostrError::Kind::Crypto: return TransportError(TransportError::Kind::Crypto, error.text());
    case crypto::NostrError::Kind::Serialization:
      return TransportError(TransportError::Kind::Serialization, error.text());
    case crypto::NostrError::Kind::MessageTooLarge:
      // Carries the size and limit over as numbers, where the other kinds pass on their text.
      return TransportError::message_too_large(error.size(), error.limit());
  }
  // Reached just for a kind value outside the cases above; such an error is treated as a crypto
  // failure.
  return TransportError(TransportError::Kind::Crypto, error.text());
}

std::int64_t nostr_now_seconds(const base::Env& env) {
  const std::int64_t ms = env.wall_clock_ms();
  // Nostr timestamps are whole seconds, so 1,999 ms becomes 1. A clock set before 1970 gives 0
  // instead of a negative time.
  return ms < 0 ? 0 : ms / 1000;
}

// The content goes in exactly as given, so anything confidential must be sealed before this call.
BuildResult<crypto::NostrEvent> build_p_tagged_event(const crypto::NostrKeypair& author, std::uint32_t kind,
                                                     std::string_view tag_value, std::string content,
                                                     std::int64_t created_at) {
  return signed_event(author, kind, {{"p", std::string(tag_value)}}, std::move(content), created_at);
}

BuildResult<crypto::NostrEvent> build_sealed_frame_event(base::Env& env, std::string_view recipient_key_hex,
                                                         std::string_view routing_tag, base::ByteView frame) {
  // A new key pair for each frame both seals and signs it, so the event's author field does not
  // show the sender's lasting key. The same pair has to do both, since the recipient needs the
  // author's public key to open the content.
  auto one_time = crypto::generate_nostr_keypair(crypto::Random(env));
  if (!one_time) return std::unexpected(nostr_transport_error(one_time.error()));
  auto content = seal_to(env, *one_time, recipient_key_hex, "Invalid recipient encryption pubkey: {}", frame);
  if (!content) return std::unexpected(content.error());
  const std::int64_t now = nostr_now_seconds(env);
  // The current time stands if the random draw below fails; the frame is then still built, just
  // without backdating.
  std::int64_t created_at = now;
  std::array<std::uint8_t, 8> draw{};
  if (crypto::Random(env).fill(draw)) {
    std::uint64_t n = 0;
    // Joins the eight bytes with the first as the most significant: six zeros followed by 1 and 2
    // give 258. The remainder then keeps the offset below the backdate span.
    for (std::uint8_t b : draw) n = (n << 8) | b;
    const auto offset = static_cast<std::int64_t>(n % kNostrSealedBackdateSpan);
    // Moves the timestamp into the past so it does not show the exact sending time, stopping at
    // zero: with now at 1,000, an offset of 300 gives 700 and one of 1,200 gives 0.
    created_at = offset > now ? 0 : now - offset;
  }
  return build_p_tagged_event(*one_time, kNostrKindSealedFrame, routing_tag, std::move(*content), created_at);
}

BuildResult<crypto::NostrEvent> build_key_package_record_event(base::Env& env, const crypto::NostrKeypair& own,
                                                               std::string_view own_routing_tag,
                                                               std::string_view record_seal_key_hex,
                                                               std::string_view d_value, base::ByteView record) {
  auto content = seal_to(env, own, record_seal_key_hex, "Invalid record-seal pubkey: {}", record);
  if (!content) return std::unexpected(content.error());
  // Signed with the caller's own key, so unlike a sealed frame the record can be tied to its
  // publisher. The time is not backdated either.
  return signed_event(own, kNostrKindKeyPackageRecord,
                      {{"d", std::string(d_value)}, {"p", std::string(own_routing_tag)}}, std::move(*content),
                      nostr_now_seconds(env));
}

BuildResult<crypto::NostrEvent> build_discovery_record_event(base::Env& env, const crypto::NostrKeypair& own,
                                                             std::string_view discovery_tag,
                                                             std::string_view discovery_seal_key_hex,
                                                             base::ByteView record) {
  auto content = seal_to(env, own, discovery_seal_key_hex, "Invalid discovery-seal pubkey: {}", record);
  if (!content) return std::unexpected(content.error());
  // Kind 30777 is addressable: relays keep the newest event for one author, kind and "d" value, so
  // publishing again under the same tag replaces the earlier record. This is why the real time is
  // used.
  return signed_event(own, kNostrKindDiscoveryRecord,
                      {{"d", std::string(discovery_tag)}, {"p", std::string(discovery_tag)}}, std::move(*content),
                      nostr_now_seconds(env));
}

BuildResult<crypto::NostrEvent> build_discovery_deletion_event(const base::Env& env, const crypto::NostrKeypair& own,
                                                               std::string_view discovery_tag) {
  // The coordinate of an addressable event is kind:author:d. It must repeat the kind, key and tag
  // used by build_discovery_record_event, or the deletion would point at no record.
  std::string coordinate = fmt::format("{}:{}:{}", kNostrKindDiscoveryRecord, own.public_key_hex(), discovery_tag);
  // The "k" value names the kind being deleted and must stay equal to kNostrKindDiscoveryRecord,
  // which the coordinate uses. Relays honour a deletion just from the record's author, so `own`
  // must be the key that signed it.
  return signed_event(own, kNostrKindDeletion, {{"a", std::move(coordinate)}, {"k", "30777"}}, {},
                      nostr_now_seconds(env));
}

// The prefix selects the kind and the text after it is kept as the value, empty if nothing
// follows. For a deletion the rest is discarded, and an id with none of the prefixes gives
// nothing.
std::optional<NostrPublicationId> parse_nostr_publication_id(std::string_view id) {
  if (id.starts_with(kNostrKeyPackageIdPrefix))
    return NostrPublicationId{NostrPublicationId::Kind::KeyPackage,
                              std::string(id.substr(kNostrKeyPackageIdPrefix.size()))};
  if (id.starts_with(kNostrDiscoveryIdPrefix))
    return NostrPublicationId{NostrPublicationId::Kind::Discovery,
                              std::string(id.substr(kNostrDiscoveryIdPrefix.size()))};
  if (id.starts_with(kNostrDeletionIdPrefix)) return NostrPublicationId{NostrPublicationId::Kind::Deletion, {}};
  return std::nullopt;
}

}  // namespace kestrane::transport
