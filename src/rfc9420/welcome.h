/*
 * Holds what a joiner needs to enter a group. A Welcome carries a list of encrypted GroupSecrets,
 * each marked with the key package it is meant for, and one encrypted GroupInfo shared by all of
 * them.
 */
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

// Gives the optional field in GroupSecrets a type with its own encode and decode.
struct PathSecret {
  Bytes path_secret;
  void encode(TlsWriter& w) const { w.opaque(path_secret); }
  static PathSecret decode(TlsReader& r) { return {r.opaque()}; }
  bool operator==(const PathSecret&) const = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Empty when the commit had no path; otherwise the secret from which derive_path_from starts.
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;

  void encode(TlsWriter& w) const;
  static GroupSecrets decode(TlsReader& r);
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;

  void encode(TlsWriter& w) const;
  static EncryptedGroupSecrets decode(TlsReader& r);
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  CipherSuiteId cipher_suite = kSuiteX25519Aes128GcmSha256Ed25519;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;

  void encode(TlsWriter& w) const;
  static Welcome decode(TlsReader& r);
  bool operator==(const Welcome&) const = default;
};

// Fill in every other field before signing, since to_be_signed reads their current values.
struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  LeafIndex signer = 0;
  Bytes signature;

  void encode(TlsWriter& w) const;
  static GroupInfo decode(TlsReader& r);
  // GroupInfoTBS: everything but the signature.
  Bytes to_be_signed() const;
  bool operator==(const GroupInfo&) const = default;

 private:
  void encode_content(TlsWriter& w) const;
};

}  // namespace rfc9420
