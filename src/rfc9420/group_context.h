/*
 * Holds the values all members must share in one epoch; a commit changes a copy of them and
 * derives the next epoch's secrets from it.
 */
#pragma once

#include <cstdint>

#include "rfc9420/codec.h"
#include "rfc9420/extension.h"
#include "rfc9420/types.h"

namespace rfc9420 {

struct GroupContext {
  ProtocolVersion version = kMls10;
  CipherSuiteId cipher_suite = kSuiteX25519Aes128GcmSha256Ed25519;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;

  void encode(TlsWriter& w) const;
  static GroupContext decode(TlsReader& r);
  bool operator==(const GroupContext&) const = default;
};

}  // namespace rfc9420
