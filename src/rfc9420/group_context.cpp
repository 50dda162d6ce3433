/*
 * Writes and reads a group context field by field; both functions must keep the same order,
 * because key derivation and signatures depend on every member encoding it alike.
 */
#include "rfc9420/group_context.h"

namespace rfc9420 {

void GroupContext::encode(TlsWriter& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  w.vector_of(extensions);
}

GroupContext GroupContext::decode(TlsReader& r) {
  GroupContext c;
  c.version = r.u16();
  c.cipher_suite = r.u16();
  c.group_id = r.opaque();
  c.epoch = r.u64();
  c.tree_hash = r.opaque();
  c.confirmed_transcript_hash = r.opaque();
  c.extensions = r.vector_of<Extension>();
  return c;
}

}  // namespace rfc9420
