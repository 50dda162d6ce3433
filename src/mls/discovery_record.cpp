/*
 * Parses, writes and verifies the discovery records that tie a username to an address and public
 * key. Parsing settles only the JSON form and the text encodings and yields either a tombstone or
 * a full record; lengths, the address derivation and the signature are left to
 * verify_discovery_record. A parsed record therefore proves nothing until that check has passed
 * for the queried name and the publishing key.
 */
#include "mls/discovery_record.h"

#include "base/base64.h"
#include "base/hex.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "core/address.h"
#include "mls/identity_services.h"

namespace kestrane::mls {
namespace {

namespace json = base::json;

constexpr json::Field kTombstoneFields[] = {{"v"}, {"retracted"}};
constexpr json::RecordLayout kTombstoneLayout{"struct DiscoveryTombstoneV1", kTombstoneFields};
constexpr json::Field kRecordFields[] = {{"v"},           {"username"},     {"address"}, {"pubkey"},
                                         {"nostr_author"}, {"issued_at_ms"}, {"sig"}};
constexpr json::RecordLayout kRecordLayout{"struct DiscoveryRecordV1", kRecordFields};

// Tries the text as a retraction. A failed read is not an error here, it only means that the text
// is no tombstone.
bool is_tombstone(std::string_view text) {
  std::optional<std::uint8_t> v;
  std::optional<bool> retracted;
  auto read = json::read_whole(text, [&](json::Reader& r) -> json::Result<void> {
    return json::read_record(r, kTombstoneLayout, [&](std::size_t i) -> json::Result<void> {
      if (i == 0) return json::read_required(r, v);
      return json::read_required(r, retracted);
    });
  });
  // A record that says "retracted": false is no tombstone either, and goes on to the full parse.
  return read && v && retracted && *retracted;
}

// Reads a string and decodes it, turning a decoding failure into a JSON error so that it ends the
// record read like a syntax error would.
json::Result<base::Bytes> read_base64(json::Reader& r) {
  auto text = r.read_string("a base64 string");
  if (!text) return std::unexpected(text.error());
  auto bytes = base::base64_decode(*text);
  if (!bytes) return std::unexpected(json::Error::custom(bytes.error().display()));
  return std::move(*bytes);
}

}  // namespace

MlsResult<ParsedDiscovery> parse_discovery_record(std::string_view content) {
  // The tombstone has to be tried first, as it lacks the username, keys and signature that the
  // full layout requires. Text that fits neither form gets the error of the full parse.
  if (is_tombstone(content)) return ParsedDiscovery{DiscoveryTombstone{}};
  auto record = std::make_unique<DiscoveryRecordV1>();
  // Values are gathered in optionals and moved into the record only after the whole text has been
  // read. The dereferences at the end are valid only because a successful read has filled each of
  // them, so a field made optional in kRecordFields would need its own check there.
  std::optional<std::uint8_t> v;
  std::optional<std::string> username;
  std::optional<base::AddressBytes> address;
  std::optional<base::Bytes> pubkey, author, sig;
  std::optional<std::uint64_t> issued;
  auto read = json::read_whole(content, [&](json::Reader& r) -> json::Result<void> {
    return json::read_record(r, kRecordLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_required(r, v);
        case 1: return json::read_required(r, username);
        case 2: {
          auto text = r.read_string("an address text");
          if (!text) return std::unexpected(text.error());
          auto decoded = core::decode_address(*text);
          // A text that does not decode as an address fails the whole parse, with the decoder's
          // own message kept inside the JSON error.
          if (!decoded) return std::unexpected(json::Error::custom(decoded.error().display()));
          address = *decoded;
          return {};
        }
        case 3: {
          auto bytes = read_base64(r);
          if (!bytes) return std::unexpected(bytes.error());
          pubkey = std::move(*bytes);
          return {};
        }
        case 4: {
          auto text = r.read_string("a hex string");
          if (!text) return std::unexpected(text.error());
          auto bytes = base::from_hex(*text);
          if (!bytes) return std::unexpected(json::Error::custom("invalid hex in nostr_author"));
          author = std::move(*bytes);
          return {};
        }
        case 5: return json::read_required(r, issued);
        default: {
          auto bytes = read_base64(r);
          if (!bytes) return std::unexpected(bytes.error());
          sig = std::move(*bytes);
          return {};
        }
      }
    });
  });
  if (!read) return mls_fail(MlsError::Kind::Deserialization, "Discovery record is malformed: " + read.error().display());
  record->v = *v;
  record->username = std::move(*username);
  record->address = *address;
  record->pubkey = std::move(*pubkey);
  record->nostr_author = std::move(*author);
  record->issued_at_ms = *issued;
  record->sig = std::move(*sig);
  return ParsedDiscovery{std::move(record)};
}

// Writes the members in the order of kRecordFields and in the encodings the parser expects: base64
// for pubkey and sig, hex for nostr_author, address text for the address. It checks nothing, so a
// record with wrong lengths is written as it stands.
std::string serialize_discovery_record(const DiscoveryRecordV1& record) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("v");
  w.unsigned_int(record.v);
  w.key("username");
  w.string(record.username);
  w.key("address");
  w.string(base::encode_address(record.address));
  w.key("pubkey");
  w.string(base::base64_encode(record.pubkey));
  w.key("nostr_author");
  w.string(base::to_hex(record.nostr_author));
  w.key("issued_at_ms");
  w.unsigned_int(record.issued_at_ms);
  w.key("sig");
  w.string(base::base64_encode(record.sig));
  w.end_object();
  return out;
}

// The meaning of a_, b_ and c_ depends on the kind. For FieldLength they are the name, the actual
// size and the expected size, as in "field 'sig' is 63 bytes, expected 64"; the last three kinds
// use none of them.
std::string DiscoveryRecordError::display() const {
  switch (kind_) {
    case Kind::UnsupportedVersion: return "discovery record version is " + a_ + ", expected " + b_;
    case Kind::FieldLength: return "discovery record field '" + a_ + "' is " + b_ + " bytes, expected " + c_;
    case Kind::UsernameMismatch: return "discovery record claims '" + a_ + "' but '" + b_ + "' was queried";
    case Kind::AddressMismatch: return "discovery record address is not the address its public key derives to";
    case Kind::SignatureInvalid: return "discovery record signature does not verify";
    case Kind::ForeignNostrKey: return "discovery record was published under a foreign Nostr key";
  }
  // Reached only if kind_ matches none of the cases; it keeps the function from ending without a
  // return value.
  return "discovery record signature does not verify";
}

// Checks run from the cheapest to the signature and the publisher's key, and the first failure is
// the one reported. Success means that the record is for the queried name, signed by the key its
// address derives from, and published under the Nostr key it names.
std::expected<void, DiscoveryRecordError> verify_discovery_record(const DiscoveryRecordV1& record,
                                                                  std::string_view queried_username,
                                                                  base::ByteView author_key) {
  using K = DiscoveryRecordError::Kind;
  auto refuse = [](K kind, std::string a = {}, std::string b = {}, std::string c = {}) {
    return std::unexpected(DiscoveryRecordError::of(kind, std::move(a), std::move(b), std::move(c)));
  };
  if (record.v != 1) return refuse(K::UnsupportedVersion, std::to_string(record.v), "1");
  // Lengths come before any use of the bytes: address derivation and signature checking take a
  // 32-byte key, and the comparison with author_key further down reads 32 bytes of nostr_author.
  const std::pair<const char*, std::pair<const base::Bytes*, std::size_t>> lengths[] = {
      {"pubkey", {&record.pubkey, 32}}, {"nostr_author", {&record.nostr_author, 32}}, {"sig", {&record.sig, 64}}};
  for (const auto& [name, field] : lengths) {
    if (field.first->size() != field.second) {
      return refuse(K::FieldLength, name, std::to_string(field.first->size()), std::to_string(field.second));
    }
  }
  // The names are compared byte for byte, so a difference in case alone is a mismatch.
  if (record.username != queried_username) return refuse(K::UsernameMismatch, record.username, std::string(queried_username));
  auto derived = derive_address(record.pubkey);
  // A key from which no address can be derived is reported the same way as one that derives to
  // another address.
  if (!derived || *derived != record.address) return refuse(K::AddressMismatch);
  // The payload is rebuilt from the record's own values, so a change to the username, address,
  // either key or the issue time after signing makes the signature fail.
  auto payload = discovery_record_signing_payload(record.username, record.address, record.pubkey, record.nostr_author,
                                                  record.issued_at_ms);
  if (!payload) return refuse(K::SignatureInvalid);
  auto ok = verify_signature(record.pubkey, *payload, record.sig);
  // The outer result tells whether the check could be run and the inner value whether the
  // signature matched; both have to hold.
  if (!ok || !*ok) return refuse(K::SignatureInvalid);
  // The size test comes first because std::equal is given no end for the second range; with
  // nostr_author already known to be 32 bytes, both sides have the same length.
  if (author_key.size() != 32 || !std::equal(author_key.begin(), author_key.end(), record.nostr_author.begin())) {
    return refuse(K::ForeignNostrKey);
  }
  return {};
}

}  // namespace kestrane::mls
