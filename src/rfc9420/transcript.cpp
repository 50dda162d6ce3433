/*
 * Links commits into a chain of hashes: the confirmed hash starts from the previous interim hash,
 * and the next interim hash adds the confirmation tag to that confirmed hash.
 */
#include "rfc9420/transcript.h"

namespace rfc9420 {

Bytes confirmed_transcript_hash(const CipherSuite& suite, ByteView interim_before,
                                const AuthenticatedContent& commit) {
  TlsWriter w;
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(commit.wire_format));
  commit.content.encode(w);
  w.opaque(commit.auth.signature);
  return suite.hash(w.bytes());
}

Bytes interim_transcript_hash(const CipherSuite& suite, ByteView confirmed, ByteView confirmation_tag) {
  TlsWriter w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return suite.hash(w.bytes());
}

}  // namespace rfc9420
