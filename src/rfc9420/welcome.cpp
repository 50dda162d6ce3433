/*
 * Writes and reads the messages that bring a new member into a group. Each decode takes the fields
 * in the order its encode writes them, so the two must change together. Read errors stay in the
 * TlsReader, which the caller has to check before using the result.
 */
#include "rfc9420/welcome.h"

namespace rfc9420 {

void GroupSecrets::encode(TlsWriter& w) const {
  w.opaque(joiner_secret);
  w.optional(path_secret);
  w.vector_of(psks);
}

GroupSecrets GroupSecrets::decode(TlsReader& r) {
  GroupSecrets s;
  s.joiner_secret = r.opaque();
  s.path_secret = r.optional<PathSecret>();
  s.psks = r.vector_of<PreSharedKeyId>();
  return s;
}

void EncryptedGroupSecrets::encode(TlsWriter& w) const {
  w.opaque(new_member);
  encrypted_group_secrets.encode(w);
}

EncryptedGroupSecrets EncryptedGroupSecrets::decode(TlsReader& r) {
  EncryptedGroupSecrets s;
  s.new_member = r.opaque();
  s.encrypted_group_secrets = HpkeCiphertext::decode(r);
  return s;
}

void Welcome::encode(TlsWriter& w) const {
  w.u16(cipher_suite);
  w.vector_of(secrets);
  w.opaque(encrypted_group_info);
}

Welcome Welcome::decode(TlsReader& r) {
  Welcome m;
  m.cipher_suite = r.u16();
  m.secrets = r.vector_of<EncryptedGroupSecrets>();
  m.encrypted_group_info = r.opaque();
  return m;
}

// Shared by encode and to_be_signed, so the signed bytes are exactly those that precede the
// signature in the message. A field written outside this method would not be signed.
void GroupInfo::encode_content(TlsWriter& w) const {
  group_context.encode(w);
  w.vector_of(extensions);
  w.opaque(confirmation_tag);
  w.u32(signer);
}

void GroupInfo::encode(TlsWriter& w) const {
  encode_content(w);
  w.opaque(signature);
}

GroupInfo GroupInfo::decode(TlsReader& r) {
  GroupInfo g;
  g.group_context = GroupContext::decode(r);
  g.extensions = r.vector_of<Extension>();
  g.confirmation_tag = r.opaque();
  g.signer = r.u32();
  g.signature = r.opaque();
  return g;
}

Bytes GroupInfo::to_be_signed() const {
  TlsWriter w;
  encode_content(w);
  return w.take();
}

}  // namespace rfc9420
