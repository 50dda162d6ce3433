#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/address_text.h"
#include "crypto/nostr_error.h"
#include "crypto/nostr_keys.h"
#include "crypto/sha256.h"

namespace kestrane::crypto {

using NostrTags = std::vector<std::vector<std::string>>;

// A signed NIP-01 event, created complete by sign_nostr_event.
struct NostrEvent {
  std::string id;      // 64 lower-case hex: SHA-256 of the serialisation
  std::string pubkey;  // 64 lower-case hex: the author's x-only key
  std::int64_t created_at = 0;
  std::uint32_t kind = 0;
  NostrTags tags;
  std::string content;
  std::string sig;  // 128 lower-case hex: BIP-340 over the 32 id bytes

  friend bool operator==(const NostrEvent&, const NostrEvent&) = default;
};

// Signs with 32 zero bytes of auxiliary randomness, so one key and one id
// always give the same signature. Texts must be UTF-8.
std::expected<NostrEvent, NostrError> sign_nostr_event(const NostrKeypair& author, std::uint32_t kind, NostrTags tags,
                                                       std::string content, std::int64_t created_at);

// SHA-256 of [0,"<pubkey>",<created_at>,<kind>,<tags_json>,<content as JSON string>].
Sha256Digest nostr_event_id(std::string_view pubkey, std::int64_t created_at, std::uint64_t kind,
                            std::string_view tags_json, std::string_view content);

// The tags as compact JSON: [["p","..."],...], "[]" for none.
std::expected<std::string, NostrError> nostr_tags_json(const NostrTags& tags);

// ["EVENT",{"content":..,"created_at":..,"id":..,"kind":..,"pubkey":..,"sig":..,"tags":..}]
std::expected<std::string, NostrError> nostr_relay_event_frame(const NostrEvent& event);

// The members of a received event object, each kept only when it has the
// type verification needs; unknown members are ignored.
struct ReceivedNostrEvent {
  std::optional<std::string> id;
  std::optional<std::string> pubkey;
  std::optional<std::int64_t> created_at;  // an integer within signed 64 bits
  std::optional<std::uint64_t> kind;       // a non-negative integer within 64 bits
  std::optional<std::string> tags_json;    // the "tags" value, any JSON, rewritten compactly
  std::optional<std::string> content;
  std::optional<std::string> sig;
};

// Reads one JSON object (only white space may follow). Malformed JSON, a
// value other than an object, or one of the seven members given twice is a
// serialization error with the JSON reader's text.
std::expected<ReceivedNostrEvent, NostrError> parse_nostr_event(std::string_view json);

// True only for a complete event whose id is the digest of its contents (hex
// compared without regard to letter case) and whose signature verifies
// under its pubkey. Never fails otherwise.
bool verify_nostr_event(const ReceivedNostrEvent& event);

// ["REQ","<subscription id>",{"#p":["<routing tag>"],"kinds":[4,1059],"limit":500,"since":<since, at least 0>}]
std::expected<std::string, NostrError> nostr_frame_subscription(std::string_view routing_tag,
                                                                std::string_view subscription_id, std::int64_t since);

// The tag marking an address's frames and records on relays: the x-only
// public key of SHA-256(address text) taken as a secret, in hex.
std::expected<std::string, NostrError> nostr_routing_tag(std::span<const std::uint8_t, base::kAddressSize> address);
// The same for SHA-256("kestrane-disc-v1:" + username); no case folding.
std::expected<std::string, NostrError> nostr_discovery_tag(std::string_view username);

}  // namespace kestrane::crypto
