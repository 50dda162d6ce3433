#pragma once

// Confirmed and interim transcript hashes (RFC 9420 §8.2).

#include "rfc9420/cipher_suite.h"
#include "rfc9420/framing.h"

namespace rfc9420 {

// Hash(interim_before || ConfirmedTranscriptHashInput) over a commit's
// wire format, content and signature.
Bytes confirmed_transcript_hash(const CipherSuite& suite, ByteView interim_before,
                                const AuthenticatedContent& commit);

// Hash(confirmed || InterimTranscriptHashInput{confirmation_tag}).
Bytes interim_transcript_hash(const CipherSuite& suite, ByteView confirmed, ByteView confirmation_tag);

}  // namespace rfc9420
