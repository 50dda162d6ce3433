#pragma once

// Welcome, GroupInfo and GroupSecrets (RFC 9420 §12.4.3).

#include <cstdint>
#include <optional>
#include <vector>

#include "rfc9420/codec.h"
#include "rfc9420/extension.h"
#include "rfc9420/group_context.h"
#include "rfc9420/proposal.h"
#include "rfc9420/types.h"

namespace rfc9420 {

struct PathSecret {
  Bytes path_secret;
  void encode(Writer& w) const { w.opaque(path_secret); }
  static PathSecret decode(Reader& r) { return {r.opaque()}; }
  bool operator==(const PathSecret&) const = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;

  void encode(Writer& w) const;
  static GroupSecrets decode(Reader& r);
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;

  void encode(Writer& w) const;
  static EncryptedGroupSecrets decode(Reader& r);
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  CipherSuiteId cipher_suite = kSuiteX25519Aes128GcmSha256Ed25519;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;

  void encode(Writer& w) const;
  static Welcome decode(Reader& r);
  bool operator==(const Welcome&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  LeafIndex signer = 0;
  Bytes signature;

  void encode(Writer& w) const;
  static GroupInfo decode(Reader& r);
  // GroupInfoTBS: everything but the signature.
  Bytes to_be_signed() const;
  bool operator==(const GroupInfo&) const = default;

 private:
  void encode_content(Writer& w) const;
};

}  // namespace rfc9420
