/*
 * Builds, signs, serialises, reads and checks Nostr events, and derives the tags that relay
 * subscriptions filter on. Outgoing texts pass a UTF-8 check, then the event is hashed from a
 * fixed JSON array and signed over that hash; the relay frame carries the finished event. Incoming
 * text is first parsed into optional members and verified in a separate step, so a member of the
 * wrong type counts as absent and not as a parse error. Signing and verification share one digest
 * function, so a change to its byte layout changes the ids on both sides.
 */
#include "crypto/nostr_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/hex.h"
#include "base/json_copy.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "crypto/secp256k1.h"

namespace kestrane::crypto {
namespace {

namespace json = base::json;

// Part of the hashed text: changing it changes the discovery tag of every username, and lookups
// under the old tags no longer match.
constexpr std::string_view kDiscoveryTagPrefix = "kestrane-disc-v1:";
constexpr std::uint32_t kFrameKinds[] = {4, 1059};
constexpr std::uint64_t kFrameQueryLimit = 500;

// The writer would replace ill-formed UTF-8 with U+FFFD, which would sign
// something other than what the caller holds; such texts are refused.
std::expected<void, NostrError> check_utf8(std::string_view text, const char* what) {
  if (base::is_valid_utf8(text)) return {};
  return std::unexpected(NostrError::serialization(fmt::format("{} is not valid UTF-8", what)));
}

// Stops at the first ill-formed text; an empty list or an empty tag passes.
std::expected<void, NostrError> check_tags(const NostrTags& tags) {
  for (const auto& tag : tags) {
    for (const auto& text : tag) {
      if (auto ok = check_utf8(text, "a tag"); !ok) return ok;
    }
  }
  return {};
}

// Serves both the tags JSON that is hashed and the tags in the relay frame, so the two have the
// same form.
void write_tags(json::Writer& w, const NostrTags& tags) {
  w.begin_array();
  for (const auto& tag : tags) {
    w.begin_array();
    for (const auto& text : tag) w.string(text);
    w.end_array();
  }
  w.end_array();
}

// Reads a string member; any other type leaves it absent.
json::Result<void> read_string_member(json::Reader& r, std::optional<std::string>& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::ValueKind::String) return r.skip();
  auto v = r.read_string();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Signed and unsigned numbers arrive as different kinds. An unsigned value up to
// 9223372036854775807 is kept; 9223372036854775808 is consumed but leaves the member absent, so
// the event later fails verification and does not wrap to a negative time.
json::Result<void> read_created_at(json::Reader& r, std::optional<std::int64_t>& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::Signed) {
    auto v = r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  if (*kind == json::ValueKind::Unsigned) {
    auto v = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!v) return std::unexpected(v.error());
    if (*v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out = static_cast<std::int64_t>(*v);
    return {};
  }
  return r.skip();
}

// Accepts the full 64-bit range although events signed here have 32-bit kinds, because the digest
// has to cover the number the sender wrote.
json::Result<void> read_kind(json::Reader& r, std::optional<std::uint64_t>& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::ValueKind::Unsigned) return r.skip();  // negative, fractional or not a number
  auto v = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

json::Result<ReceivedNostrEvent> read_event(json::Reader& r) {
  // A name's position here is its case number in the switch below ("tags" is 4), so the two must
  // change together.
  static constexpr std::array<std::string_view, 7> kMembers = {"id",   "pubkey",  "created_at", "kind",
                                                               "tags", "content", "sig"};
  ReceivedNostrEvent event;
  std::array<bool, kMembers.size()> seen{};
  if (auto ok = r.begin_object("a Nostr event"); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto at = std::find(kMembers.begin(), kMembers.end(), **key);
    if (at == kMembers.end()) {
      if (auto ok = r.skip(); !ok) return std::unexpected(ok.error());
      continue;
    }
    auto index = static_cast<std::size_t>(at - kMembers.begin());
    // The flag is set whatever type the value has, so {"id":5,"id":"x"} is refused even though the
    // first id would have been left absent.
    if (seen[index]) return std::unexpected(json::Error::duplicate_field(*at));
    seen[index] = true;
    json::Result<void> ok;
    switch (index) {
      case 0: ok = read_string_member(r, event.id); break;
      case 1: ok = read_string_member(r, event.pubkey); break;
      case 2: ok = read_created_at(r, event.created_at); break;
      case 3: ok = read_kind(r, event.kind); break;
      case 4: {
        // Re-serialising through the writer drops the sender's spacing: [ ["p", "x"] ] becomes
        // [["p","x"]], the form the digest is taken over.
        std::string tags;
        json::Writer w(tags);
        ok = json::copy_value(r, w);
        if (ok) event.tags_json = std::move(tags);
        break;
      }
      case 5: ok = read_string_member(r, event.content); break;
      case 6: ok = read_string_member(r, event.sig); break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return event;
}

// Uses the SHA-256 digest directly as a secret key and returns the matching public key in hex. It
// fails only if the digest is not a valid secret, that is zero or not below the group order.
std::expected<std::string, NostrError> tag_of(base::ByteView material, std::string_view failure_prefix) {
  Sha256Digest digest = sha256(material);
  auto pair = Secp256k1KeyPair::from_secret(digest);
  if (!pair) return std::unexpected(NostrError::crypto(std::string(failure_prefix) + pair.error().display()));
  return base::to_hex(pair->public_key().view());
}

}  // namespace

// For created_at 5, kind 1, no tags and content hi, the hashed text is [0,"<pubkey>",5,1,[],"hi"],
// without any white space. A single differing byte gives another id.
Sha256Digest nostr_event_id(std::string_view pubkey, std::int64_t created_at, std::uint64_t kind,
                            std::string_view tags_json, std::string_view content) {
  std::string text;
  // Only an estimate: escaping can make the content longer, and the string then grows.
  text.reserve(pubkey.size() + tags_json.size() + content.size() + 48);
  text += "[0,\"";
  // Goes in without escaping, so it has to be hex already: signing passes the author's hex key,
  // and verification decodes the text as hex before it comes here.
  text += pubkey;
  text += fmt::format("\",{},{},", created_at, kind);
  text += tags_json;
  text += ',';
  json::append_escaped(text, content);
  text += ']';
  return sha256(base::as_bytes(text));
}

std::expected<std::string, NostrError> nostr_tags_json(const NostrTags& tags) {
  if (auto ok = check_tags(tags); !ok) return std::unexpected(ok.error());
  std::string out;
  json::Writer w(out);
  write_tags(w, tags);
  return out;
}

std::expected<NostrEvent, NostrError> sign_nostr_event(const NostrKeypair& author, std::uint32_t kind, NostrTags tags,
                                                       std::string content, std::int64_t created_at) {
  if (auto ok = check_utf8(content, "the event content"); !ok) return std::unexpected(ok.error());
  auto tags_json = nostr_tags_json(tags);
  if (!tags_json) return std::unexpected(tags_json.error());
  Sha256Digest digest = nostr_event_id(author.public_key_hex(), created_at, kind, *tags_json, content);
  static constexpr std::array<std::uint8_t, 32> kZeroAux{};
  auto sig = author.key_pair().sign(digest, kZeroAux);
  if (!sig) return std::unexpected(NostrError::crypto("Schnorr signing failed: " + sig.error().display()));
  // The tags and content are moved only now, after the digest has been computed from them.
  return NostrEvent{base::to_hex(digest), author.public_key_hex(), created_at,      kind,
                    std::move(tags),      std::move(content),      base::to_hex(*sig)};
}

std::expected<std::string, NostrError> nostr_relay_event_frame(const NostrEvent& event) {
  // The id, pubkey and sig of a signed event are hex; the content and tags
  // are the caller's texts.
  if (auto ok = check_utf8(event.content, "the event content"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_utf8(event.id + event.pubkey + event.sig, "an event field"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tags(event.tags); !ok) return std::unexpected(ok.error());
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.string("EVENT");
  w.begin_object();
  // The keys go out in alphabetical order. The id does not depend on this, since it is taken over
  // the array form and not over this object.
  w.key("content");
  w.string(event.content);
  w.key("created_at");
  w.signed_int(event.created_at);
  w.key("id");
  w.string(event.id);
  w.key("kind");
  w.unsigned_int(event.kind);
  w.key("pubkey");
  w.string(event.pubkey);
  w.key("sig");
  w.string(event.sig);
  w.key("tags");
  write_tags(w, event.tags);
  w.end_object();
  w.end_array();
  return out;
}

// Success means well-formed JSON, not a complete or genuine event: absent members and bad
// signatures are left to verify_nostr_event.
std::expected<ReceivedNostrEvent, NostrError> parse_nostr_event(std::string_view text) {
  json::Reader r(text);
  auto event = read_event(r);
  if (!event) return std::unexpected(NostrError::serialization(event.error().display()));
  if (auto end = r.finish(); !end) return std::unexpected(NostrError::serialization(end.error().display()));
  return std::move(*event);
}

bool verify_nostr_event(const ReceivedNostrEvent& event) {
  // Has to come first, because the lines below dereference the optionals without a further check.
  if (!event.id || !event.pubkey || !event.created_at || !event.kind || !event.tags_json || !event.content ||
      !event.sig) {
    return false;
  }
  auto pubkey = base::from_hex(*event.pubkey);
  if (!pubkey || pubkey->size() != kXOnlyPublicKeySize) return false;
  // Hashes the pubkey text as received, not a re-encoded one, so a change in its letter case
  // changes the digest.
  Sha256Digest digest = nostr_event_id(*event.pubkey, *event.created_at, *event.kind, *event.tags_json, *event.content);
  std::string expected_id = base::to_hex(digest);
  const std::string& id = *event.id;
  // Only the received id is folded, since to_hex gives lower case: a received AB matches ab. The
  // length test also keeps std::equal within expected_id.
  if (id.size() != expected_id.size() ||
      !std::equal(id.begin(), id.end(), expected_id.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'F' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      })) {
    return false;
  }
  auto key = XOnlyPublicKey::from_bytes(*pubkey);
  auto sig = base::from_hex(*event.sig);
  if (!key || !sig || sig->size() != kBip340SignatureSize) return false;
  // Checks the signature over the 32 digest bytes computed here, not over the id's hex text.
  return bip340_verify(*key, digest, *sig);
}

std::expected<std::string, NostrError> nostr_frame_subscription(std::string_view routing_tag,
                                                                std::string_view subscription_id, std::int64_t since) {
  if (auto ok = check_utf8(routing_tag, "the routing tag"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_utf8(subscription_id, "the subscription id"); !ok) return std::unexpected(ok.error());
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.string("REQ");
  w.string(subscription_id);
  w.begin_object();
  w.key("#p");
  w.begin_array();
  w.string(routing_tag);
  w.end_array();
  w.key("kinds");
  w.begin_array();
  for (std::uint32_t kind : kFrameKinds) w.unsigned_int(kind);
  w.end_array();
  w.key("limit");
  w.unsigned_int(kFrameQueryLimit);
  w.key("since");
  // A negative start time is raised to zero: -5 is sent as 0, while 100 stays 100.
  w.signed_int(std::max<std::int64_t>(since, 0));
  w.end_object();
  w.end_array();
  return out;
}

std::expected<std::string, NostrError> nostr_routing_tag(std::span<const std::uint8_t, base::kAddressSize> address) {
  // Hashes the encoded address text, not the raw address bytes, so a peer has to use the same text
  // encoding to reach the same tag.
  return tag_of(base::as_bytes(base::encode_address(address)), "Invalid routing tag for address: ");
}

std::expected<std::string, NostrError> nostr_discovery_tag(std::string_view username) {
  // For the username bob the hashed text is kestrane-disc-v1:bob, so the tag differs from one made
  // from the bare name.
  std::string material(kDiscoveryTagPrefix);
  material += username;
  return tag_of(base::as_bytes(material), "Invalid discovery tag for username: ");
}

}  // namespace kestrane::crypto
