/*
 * Runs an epoch's secrets down a chain of one-way steps, with no state kept between calls. The
 * joiner secret is mixed with the PSK secret into the member secret, which branches into the
 * welcome secret and the epoch secret. The epoch secret then fans out into the per-purpose
 * secrets, and its init_secret goes back into derive_joiner_secret for the next epoch. Members
 * agree only if they feed in identical bytes, so labels, argument order and context encoding are
 * fixed by the protocol.
 */
#include "rfc9420/key_schedule.h"

#include "crypto/hkdf.h"

namespace rfc9420 {

SecretBytes derive_joiner_secret(const CipherSuite& suite, ByteView init_secret, ByteView commit_secret,
                                 const GroupContext& context) {
  const SecretBytes prk = suite.extract(init_secret, commit_secret);
  return suite.expand_with_label(prk, "joiner", encode(context), suite.hash_size());
}

SecretBytes derive_member_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret) {
  return suite.extract(joiner_secret, psk_secret);
}

// No group context goes in here: a joiner has to open the GroupInfo with this secret before it
// knows the context.
SecretBytes derive_welcome_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret) {
  return suite.derive_secret(derive_member_secret(suite, joiner_secret, psk_secret), "welcome");
}

// Starts from the same member secret as the welcome branch but binds the encoded context, so
// members whose contexts differ end up with unrelated epoch secrets.
SecretBytes derive_epoch_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret,
                                const GroupContext& context) {
  return suite.expand_with_label(derive_member_secret(suite, joiner_secret, psk_secret), "epoch", encode(context),
                                 suite.hash_size());
}

EpochSecrets derive_epoch_secrets(const CipherSuite& suite, ByteView epoch_secret) {
  EpochSecrets s;
  s.sender_data_secret = suite.derive_secret(epoch_secret, "sender data");
  s.encryption_secret = suite.derive_secret(epoch_secret, "encryption");
  s.exporter_secret = suite.derive_secret(epoch_secret, "exporter");
  s.external_secret = suite.derive_secret(epoch_secret, "external");
  s.confirmation_key = suite.derive_secret(epoch_secret, "confirm");
  s.membership_key = suite.derive_secret(epoch_secret, "membership");
  s.resumption_psk = suite.derive_secret(epoch_secret, "resumption");
  s.epoch_authenticator = suite.derive_secret(epoch_secret, "authentication");
  s.init_secret = suite.derive_secret(epoch_secret, "init");
  return s;
}

// Key and nonce are fixed by welcome_secret, so one secret must not encrypt two different
// plaintexts.
WelcomeKey derive_welcome_key(const CipherSuite& suite, ByteView welcome_secret) {
  return {suite.expand_with_label(welcome_secret, "key", {}, suite.key_size()),
          suite.expand_with_label(welcome_secret, "nonce", {}, suite.nonce_size())};
}

Result<SecretBytes> export_secret(const CipherSuite& suite, ByteView exporter_secret, std::string_view label,
                                  ByteView context, std::size_t length) {
  // Checked before anything is derived, as HKDF can expand to 255 hash blocks at the most: 8160
  // bytes for a 32-byte hash.
  if (length > kestrane::crypto::kHkdfMaxOutput) {
    return fail(ErrorCode::InvalidArgument, "exporter length " + std::to_string(length) + " exceeds 255 * Nh");
  }
  // The label is taken as given, bytes and all.
  const SecretBytes derived = suite.derive_secret(exporter_secret, label);
  return suite.expand_with_label(derived, "exported", suite.hash(context), length);
}

// The pair is deterministic, so the private half can be dropped here and derived again from
// external_secret.
Result<Bytes> derive_external_pub(const CipherSuite& suite, ByteView external_secret) {
  auto pair = suite.derive_key_pair(external_secret);
  if (!pair) return std::unexpected(pair.error());
  return std::move(pair->public_key);
}

Bytes make_confirmation_tag(const CipherSuite& suite, ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return suite.mac(confirmation_key, confirmed_transcript_hash);
}

bool verify_confirmation_tag(const CipherSuite& suite, ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag) {
  return suite.verify_mac(confirmation_key, confirmed_transcript_hash, tag);
}

Result<SecretBytes> derive_psk_secret(const CipherSuite& suite, std::span<const PskInput> psks) {
  const Bytes zero(suite.hash_size(), 0);
  SecretBytes secret{ByteView(zero)};
  const std::size_t count = psks.size();
  // Index and count are written as 16-bit fields, so this bound keeps the casts below from
  // truncating.
  if (count > 0xffff) return fail(ErrorCode::InvalidArgument, "more than 65535 PSKs");
  for (std::size_t i = 0; i < count; ++i) {
    // PSKLabel { PreSharedKeyID id; uint16 index; uint16 count; }
    TlsWriter label;
    psks[i].id.encode(label);
    label.u16(static_cast<std::uint16_t>(i));
    label.u16(static_cast<std::uint16_t>(count));
    const SecretBytes extracted = suite.extract(zero, psks[i].psk);
    const SecretBytes input = suite.expand_with_label(extracted, "derived psk", label.bytes(), suite.hash_size());
    // Chains each PSK onto the result so far, which makes the order count. With two PSKs the
    // labels carry (0, 2) and (1, 2), and the second round extracts over the first round's secret.
    secret = suite.extract(input, secret);
  }
  return secret;
}

}  // namespace rfc9420
