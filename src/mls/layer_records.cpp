/*
 * Turns key pairs, key packages, welcomes and group metadata into JSON text and back. For each
 * record a field table gives the names, and a field's position in it is the index its reader acts
 * on, so the table and the reader have to change together. Readers collect required fields in
 * optionals and unpack them only after the whole record was read, so a failure returns an error
 * and no half-filled value. Group roles have their own map; older role entries kept among the
 * custom values are moved there only when migrate_legacy_roles is called.
 */
#include "mls/layer_records.h"

#include <vector>

#include "base/json_record.h"
#include "core/group_id.h"

namespace kestrane::mls {
namespace {

namespace json = base::json;

// Bytes become an array of numbers, not base64: the bytes 01 FF are written as [1,255]. read_bytes
// expects the same form.
void write_bytes(json::Writer& w, base::ByteView bytes) {
  w.begin_array();
  for (auto b : bytes) w.unsigned_int(b);
  w.end_array();
}

template <class T>
json::Result<T> read_text(base::ByteView text, base::FunctionRef<json::Result<T>(json::Reader&)> read) {
  return json::read_whole(base::as_chars(text), read);
}

json::Result<base::Bytes> read_bytes(json::Reader& r) { return json::read<std::vector<std::uint8_t>>(r); }

// Pairs a signature scheme's name in the JSON with its numeric code. One table serves both
// directions, so a listed code reads back as itself.
struct SchemeName {
  std::string_view name;
  std::uint16_t code;
};
constexpr SchemeName kSchemes[] = {{"ECDSA_SECP256R1_SHA256", 0x0403},
                                   {"ECDSA_SECP384R1_SHA384", 0x0503},
                                   {"ECDSA_SECP521R1_SHA512", 0x0603},
                                   {"ED25519", 0x0807},
                                   {"ED448", 0x0808}};

// Order matters: from_json treats indexes 0 and 1 as the two byte fields and whatever is left as
// the scheme name.
constexpr json::Field kKeyPairFields[] = {{"private"}, {"public"}, {"signature_scheme"}};
constexpr json::RecordLayout kKeyPairLayout{"struct SignatureKeyPair", kKeyPairFields};

// The first six fields have to be present. The Defaulted ones may be missing, which lets records
// written without them still load.
constexpr json::Field kBundleFields[] = {{"package_id"},
                                         {"user_id"},
                                         {"key_package_data"},
                                         {"created_at_ms"},
                                         {"expires_at_ms"},
                                         {"synced"},
                                         {"reserved_for_publication", json::Presence::Defaulted},
                                         {"assigned_peer", json::Presence::Defaulted},
                                         {"provider_hash_ref", json::Presence::Defaulted}};
constexpr json::RecordLayout kBundleLayout{"struct KeyPackageBundle", kBundleFields};

constexpr json::Field kWelcomeFields[] = {
    {"group_id"}, {"welcome_data"}, {"inviter_id"}, {"group_name", json::Presence::Optional}, {"timestamp_ms"}};
constexpr json::RecordLayout kWelcomeLayout{"struct WelcomeMessage", kWelcomeFields};

// Only the two times are required here; a record without roles or custom values still reads.
constexpr json::Field kMetadataFields[] = {{"name", json::Presence::Optional},
                                           {"created_at_ms"},
                                           {"last_activity_ms"},
                                           {"custom", json::Presence::Defaulted},
                                           {"created_by", json::Presence::Optional},
                                           {"roles", json::Presence::Defaulted}};
constexpr json::RecordLayout kMetadataLayout{"struct GroupMetadata", kMetadataFields};

constexpr std::string_view kRolePrefix = "role:";

}  // namespace

// The text returned contains the private key as plain numbers, so it needs the same care as the
// key itself.
std::string SignatureKeyPairRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("private");
  write_bytes(w, private_key.view());
  w.key("public");
  write_bytes(w, public_key);
  w.key("signature_scheme");
  std::string_view name = "ED25519";
  for (const auto& s : kSchemes) {
    if (s.code == signature_scheme) name = s.name;
  }
  w.string(name);
  w.end_object();
  return out;
}

// The private key passes through an ordinary byte buffer on its way into SecretBytes, so that
// buffer is wiped on the failure path as well as on success.
json::Result<SignatureKeyPairRecord> SignatureKeyPairRecord::from_json(base::ByteView text) {
  return read_text<SignatureKeyPairRecord>(text, [](json::Reader& r) -> json::Result<SignatureKeyPairRecord> {
    std::optional<base::Bytes> priv, pub;
    std::optional<std::uint16_t> scheme;
    auto done = json::read_record(r, kKeyPairLayout, [&](std::size_t i) -> json::Result<void> {
      if (i == 0 || i == 1) {
        auto bytes = read_bytes(r);
        if (!bytes) return std::unexpected(bytes.error());
        (i == 0 ? priv : pub) = std::move(*bytes);
        return {};
      }
      auto name = r.read_string();
      if (!name) return std::unexpected(name.error());
      // Names have to match exactly, case included. An unlisted name leaves scheme empty and fails
      // the record.
      for (const auto& s : kSchemes) {
        if (s.name == *name) scheme = s.code;
      }
      if (!scheme) return std::unexpected(json::Error::custom("unknown variant `" + *name + "`"));
      return {};
    });
    if (!done) {
      // The key may have been read before a later field failed, for example with an unknown scheme
      // name after a good private value.
      if (priv) crypto::secure_zero(*priv);
      return std::unexpected(done.error());
    }
    SignatureKeyPairRecord out;
    // All three fields are required by the layout, so a successful read has filled each optional
    // dereferenced here.
    out.private_key = crypto::SecretBytes(base::ByteView(*priv));
    // Has to come after SecretBytes is built from the buffer; wiping first would leave a key of
    // zeros.
    crypto::secure_zero(*priv);
    out.public_key = std::move(*pub);
    out.signature_scheme = *scheme;
    return out;
  });
}

// Expiry is counted from now_ms and not read from the package, so an old package wrapped by
// live_key_package starts a new term. The synced, reserved and assigned fields keep their initial
// values.
KeyPackageBundle KeyPackageBundle::create(std::string package_id, std::string user_id, base::Bytes data,
                                          std::uint64_t now_ms, std::uint64_t lifetime_secs) {
  KeyPackageBundle b;
  b.package_id = std::move(package_id);
  b.user_id = std::move(user_id);
  b.key_package_data = std::move(data);
  b.created_at_ms = now_ms;
  // The lifetime is in seconds and the clock in milliseconds: now_ms 5000 with a lifetime of 60
  // gives 65000.
  b.expires_at_ms = now_ms + lifetime_secs * 1000;
  return b;
}

std::string KeyPackageBundle::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "package_id", package_id);
  json::write_member(w, "user_id", user_id);
  w.key("key_package_data");
  write_bytes(w, key_package_data);
  json::write_member(w, "created_at_ms", created_at_ms);
  json::write_member(w, "expires_at_ms", expires_at_ms);
  json::write_member(w, "synced", synced);
  json::write_member(w, "reserved_for_publication", reserved_for_publication);
  json::write_member(w, "assigned_peer", assigned_peer);
  w.key("provider_hash_ref");
  // A missing reference is written as null rather than left out, so the member is present in each
  // record written here.
  if (provider_hash_ref) {
    write_bytes(w, *provider_hash_ref);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// live_key_package takes a failure here to mean that the entry is a bare key package and wraps it.
// Making this reader stricter would therefore cause existing records to be wrapped as if they were
// package bytes.
json::Result<KeyPackageBundle> KeyPackageBundle::from_json(base::ByteView text) {
  return read_text<KeyPackageBundle>(text, [](json::Reader& r) -> json::Result<KeyPackageBundle> {
    KeyPackageBundle b;
    std::optional<std::string> id, user;
    std::optional<base::Bytes> data;
    std::optional<std::uint64_t> created, expires;
    std::optional<bool> synced;
    auto done = json::read_record(r, kBundleLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_required(r, id);
        case 1: return json::read_required(r, user);
        case 2: return json::read_required(r, data);
        case 3: return json::read_required(r, created);
        case 4: return json::read_required(r, expires);
        case 5: return json::read_required(r, synced);
        // From here on values go straight into the bundle, so a field missing from the text keeps
        // the member's initial value.
        case 6: return json::read_into(r, b.reserved_for_publication);
        case 7: return json::read_into(r, b.assigned_peer);
        // Takes the last position, index 8. A field added to the table needs its own case, or it
        // would be read as the reference.
        default: return json::read_into(r, b.provider_hash_ref);
      }
    });
    if (!done) return std::unexpected(done.error());
    b.package_id = std::move(*id);
    b.user_id = std::move(*user);
    b.key_package_data = std::move(*data);
    b.created_at_ms = *created;
    b.expires_at_ms = *expires;
    b.synced = *synced;
    return b;
  });
}

std::string WelcomeMessage::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  w.key("welcome_data");
  write_bytes(w, welcome_data);
  json::write_member(w, "inviter_id", inviter_id);
  json::write_member(w, "group_name", group_name);
  json::write_member(w, "timestamp_ms", timestamp_ms);
  w.end_object();
  return out;
}

json::Result<WelcomeMessage> WelcomeMessage::from_json(base::ByteView text) {
  return read_text<WelcomeMessage>(text, [](json::Reader& r) -> json::Result<WelcomeMessage> {
    WelcomeMessage m;
    std::optional<std::string> group, inviter;
    std::optional<base::Bytes> data;
    std::optional<std::uint64_t> timestamp;
    auto done = json::read_record(r, kWelcomeLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: {
          auto text = r.read_string();
          if (!text) return std::unexpected(text.error());
          // Checked while reading, so a welcome with a malformed group ID fails as a whole and no
          // caller receives one.
          if (auto ok = core::validate_group_id(*text); !ok) {
            return std::unexpected(json::Error::custom(ok.error().display()));
          }
          group = std::move(*text);
          return {};
        }
        case 1: return json::read_required(r, data);
        case 2: return json::read_required(r, inviter);
        case 3: return json::read_into(r, m.group_name);
        // The timestamp sits last in the table, after the optional group name, and is required.
        default: return json::read_required(r, timestamp);
      }
    });
    if (!done) return std::unexpected(done.error());
    m.group_id = std::move(*group);
    m.welcome_data = std::move(*data);
    m.inviter_id = std::move(*inviter);
    m.timestamp_ms = *timestamp;
    return m;
  });
}

// These two words are the stored form, and GroupMetadata::from_json accepts no others, so changing
// one makes saved metadata unreadable.
std::string_view group_role_text(GroupRole role) { return role == GroupRole::Admin ? "admin" : "member"; }

// Ignores ASCII case, so "ADMIN" gives Admin; other text gives no role. This leniency serves the
// migration of older entries, while from_json takes only the exact lower-case words.
std::optional<GroupRole> parse_group_role(std::string_view text) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string t = lower(text);
  if (t == "admin") return GroupRole::Admin;
  if (t == "member") return GroupRole::Member;
  return std::nullopt;
}

GroupMetadata GroupMetadata::create(std::optional<std::string> name, std::uint64_t now_ms) {
  GroupMetadata m;
  m.name = std::move(name);
  m.created_at_ms = now_ms;
  m.last_activity_ms = now_ms;
  return m;
}

// The creator starts as the group's only admin, so has_admin holds from the beginning.
GroupMetadata GroupMetadata::for_new_group(std::string name, std::string creator, std::uint64_t now_ms) {
  GroupMetadata m = create(std::move(name), now_ms);
  // The name is used as the map key before the next line moves it away; in the other order the
  // role could land under an emptied name.
  m.roles[creator] = GroupRole::Admin;
  m.created_by = std::move(creator);
  return m;
}

// A user without an entry counts as Member, so the answer does not show whether that user is in
// the group at all.
GroupRole GroupMetadata::role_of(std::string_view user_id) const {
  auto it = roles.find(std::string(user_id));
  return it == roles.end() ? GroupRole::Member : it->second;
}

bool GroupMetadata::has_admin() const {
  for (const auto& [user, role] : roles) {
    if (role == GroupRole::Admin) return true;
  }
  return false;
}

// Tells whether migrate_legacy_roles has work to do. It applies the same key test, so the two have
// to stay in step.
bool GroupMetadata::has_legacy_roles() const {
  for (const auto& [key, value] : custom) {
    if (key.size() > 4 && key.starts_with(kRolePrefix)) return true;
  }
  return false;
}

// Moves entries such as "role:alice" = "Admin" out of custom, giving alice the Admin role. Running
// it again changes nothing, as the moved entries are gone.
void GroupMetadata::migrate_legacy_roles() {
  for (auto it = custom.begin(); it != custom.end();) {
    if (it->first.size() > 4 && it->first.starts_with(kRolePrefix)) {
      const std::string user = it->first.substr(kRolePrefix.size());
      // A role already in the map wins over the older entry, which is erased all the same. Role
      // text that cannot be read becomes Member, so it never grants admin rights.
      if (!roles.contains(user)) roles[user] = parse_group_role(it->second).value_or(GroupRole::Member);
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns. The
      // user name was copied out beforehand.
      it = custom.erase(it);
    } else {
      ++it;
    }
  }
}

std::string GroupMetadata::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "name", name);
  json::write_member(w, "created_at_ms", created_at_ms);
  json::write_member(w, "last_activity_ms", last_activity_ms);
  json::write_member(w, "custom", custom);
  json::write_member(w, "created_by", created_by);
  // An empty map is left out entirely. The layout marks roles as Defaulted, so such a record reads
  // back with no roles.
  if (!roles.empty()) {
    w.key("roles");
    w.begin_object();
    for (const auto& [user, role] : roles) {
      w.key(user);
      w.string(group_role_text(role));
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

json::Result<GroupMetadata> GroupMetadata::from_json(base::ByteView text) {
  return read_text<GroupMetadata>(text, [](json::Reader& r) -> json::Result<GroupMetadata> {
    GroupMetadata m;
    std::optional<std::uint64_t> created, last;
    auto done = json::read_record(r, kMetadataLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, m.name);
        case 1: return json::read_required(r, created);
        case 2: return json::read_required(r, last);
        case 3: return json::read_into(r, m.custom);
        case 4: return json::read_into(r, m.created_by);
        default: {
          std::map<std::string, std::string> roles;
          // Read as plain text first, so that each role word can be checked before it enters the
          // typed map.
          if (auto ok = json::read_into(r, roles); !ok) return ok;
          for (const auto& [user, text] : roles) {
            if (text == "admin") {
              m.roles[user] = GroupRole::Admin;
            } else if (text == "member") {
              m.roles[user] = GroupRole::Member;
            } else {
              // One unknown role fails the whole record instead of being lowered to Member, so a
              // role is not silently lost at the next save.
              return std::unexpected(
                  json::Error::custom("unknown variant `" + text + "`, expected `admin` or `member`"));
            }
          }
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    m.created_at_ms = *created;
    m.last_activity_ms = *last;
    return m;
  });
}

}  // namespace kestrane::mls
