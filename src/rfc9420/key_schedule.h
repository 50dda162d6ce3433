#pragma once

// The key schedule (RFC 9420 §8): from the previous epoch's init secret, the
// commit secret and the PSK secret to the secrets of the new epoch.

#include <span>
#include <string_view>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/group_context.h"
#include "rfc9420/proposal.h"

namespace rfc9420 {

// Everything derived from one epoch secret.
struct EpochSecrets {
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // the next epoch's
};

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret),
//                                 "joiner", GroupContext, Nh)
SecretBytes derive_joiner_secret(const CipherSuite& suite, ByteView init_secret, ByteView commit_secret,
                                 const GroupContext& context);

// Extract(joiner_secret, psk_secret), the shared root of the welcome and
// epoch secrets.
SecretBytes derive_member_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret);
SecretBytes derive_welcome_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret);
SecretBytes derive_epoch_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret,
                                const GroupContext& context);
EpochSecrets derive_epoch_secrets(const CipherSuite& suite, ByteView epoch_secret);

// The AEAD key and nonce that protect a Welcome's GroupInfo.
struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};
WelcomeKey derive_welcome_key(const CipherSuite& suite, ByteView welcome_secret);

// MLS-Exporter(label, context, length); lengths above 255 * Nh are refused.
Result<SecretBytes> export_secret(const CipherSuite& suite, ByteView exporter_secret, std::string_view label,
                                  ByteView context, std::size_t length);

// The public key of the epoch's external HPKE key pair.
Result<Bytes> derive_external_pub(const CipherSuite& suite, ByteView external_secret);

// MAC(confirmation_key, confirmed_transcript_hash).
Bytes make_confirmation_tag(const CipherSuite& suite, ByteView confirmation_key, ByteView confirmed_transcript_hash);
bool verify_confirmation_tag(const CipherSuite& suite, ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag);

// One PSK going into an epoch, in the order the commit lists them.
struct PskInput {
  PreSharedKeyId id;
  ByteView psk;
};

// psk_secret over the PSKs in order (§8.4); all zeros when there are none.
// More than 65535 PSKs cannot be labelled and are refused.
Result<SecretBytes> derive_psk_secret(const CipherSuite& suite, std::span<const PskInput> psks);

}  // namespace rfc9420
