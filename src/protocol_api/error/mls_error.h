#pragma once

// The one error of the MLS layer, which the protocol's own error carries
// unchanged. Display texts are part of the exported behaviour and are
// fixed; the debug form is used inside other texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sealed_error.h"
#include "protocol_api/ports/mls_storage.h"

namespace kestrane::protocol {

// Where a leaf identity check ran.
enum class RosterContext : std::uint8_t { WelcomeTree, CommitAdd, CommitUpdate, CommitPath, MessageSender, RosterEntry };
std::string_view roster_context_text(RosterContext context);
std::string_view roster_context_name(RosterContext context);

class MlsError {
 public:
  enum class Kind : std::uint8_t {
    Storage, CryptoGeneration, CredentialCreation, KeyPackageCreation, InvalidKeyPackage,
    KeyPackageOutsideValidityWindow, GroupCreation, GroupNotFound, AddMember, RemoveMember, Encryption, Decryption,
    SessionDesync, WelcomeProcessing, Serialization, Deserialization, NotInitialized, NoKeyPackage, SessionNotFound,
    CommitNotAuthorized, InvalidMessage, UserNotInGroup, MlsCore, Signing, VerificationFailed, InvalidPublicKey,
    IdentityAddressMismatch, InvalidGroupId, InvalidUserId, CredentialIdentityMismatch, KeyPackageAddressMismatch,
    LeafAddressMismatch, UnsupportedSender, SenderIdentityMismatch, SessionIdentityMismatch, WelcomeIdentityMismatch,
    ReservedSessionNamespace, WelcomeGroupIdMismatch,
  };

  // Variants carrying one text.
  static MlsError text(Kind kind, std::string text);
  static MlsError storage(MlsStorageError error);
  static MlsError not_initialized() { return MlsError(Kind::NotInitialized); }
  static MlsError outside_validity_window(bool expired);
  // A Decryption failure of a message whose authenticated sender data puts
  // it further ahead of the sender's ratchet than this receiver derives:
  // nothing that sender seals under this session can be opened any more.
  static MlsError beyond_receive_window(std::string text);
  // A Decryption failure of a message whose key this receiver used or
  // deleted already: a copy of one it opened before, or one too old.
  static MlsError key_spent(std::string text);
  static MlsError commit_not_authorized(std::string committer, std::vector<std::string> added,
                                        std::vector<std::string> removed);
  // Two-field variants, fields in their defined order: IdentityAddressMismatch
  // (expected, derived), CredentialIdentityMismatch (expected, found),
  // KeyPackageAddressMismatch (claimed, derived), SenderIdentityMismatch
  // (claimed, authenticated), SessionIdentityMismatch and
  // WelcomeIdentityMismatch (expected, found), WelcomeGroupIdMismatch
  // (expected, embedded).
  static MlsError pair(Kind kind, std::string first, std::string second);
  static MlsError leaf_address_mismatch(std::string claimed, std::string derived, RosterContext context);
  static MlsError reserved_session_namespace(std::string group_id);
  static MlsError from_sealed(const core::SealedError& error);

  Kind kind() const { return kind_; }
  // A failure of the crypto, the codecs or the store under an operation: what
  // decryption failures report as "CRYPTO_FAILURE".
  bool cryptographic() const;
  // The one text, or the first field; `detail` of UnsupportedSender;
  // `group_id` of ReservedSessionNamespace; `committer`.
  const std::string& message() const { return first_; }
  const std::string& second() const { return second_; }
  const std::optional<MlsStorageError>& storage_error() const { return storage_; }
  bool expired() const { return expired_; }
  bool beyond_receive_window() const { return beyond_window_; }
  bool key_spent() const { return key_spent_; }
  RosterContext context() const { return context_; }
  const std::vector<std::string>& added() const { return added_; }
  const std::vector<std::string>& removed() const { return removed_; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const MlsError&) const = default;

 private:
  explicit MlsError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string first_;
  std::string second_;
  std::optional<MlsStorageError> storage_;
  bool expired_ = false;
  bool beyond_window_ = false;
  bool key_spent_ = false;
  RosterContext context_ = RosterContext::RosterEntry;
  std::vector<std::string> added_;
  std::vector<std::string> removed_;
};

// The kind's fixed one-sentence description, with none of the error's
// fields: the reason a failed one-to-one Welcome reports.
std::string_view describe_mls_error(const MlsError& error);

}  // namespace kestrane::protocol
