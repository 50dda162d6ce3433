#include "mls/mls_error.h"

#include <array>

#include "base/debug_text.h"

namespace kestrane::mls {
namespace {

using K = MlsError::Kind;

constexpr std::array<std::string_view, 38> kNames = {
    "Storage", "CryptoGeneration", "CredentialCreation", "KeyPackageCreation", "InvalidKeyPackage",
    "KeyPackageOutsideValidityWindow", "GroupCreation", "GroupNotFound", "AddMember", "RemoveMember", "Encryption",
    "Decryption", "SessionDesync", "WelcomeProcessing", "Serialization", "Deserialization", "NotInitialized",
    "NoKeyPackage", "SessionNotFound", "CommitNotAuthorized", "InvalidMessage", "UserNotInGroup", "MlsCore",
    "Signing", "VerificationFailed", "InvalidPublicKey", "IdentityAddressMismatch", "InvalidGroupId",
    "InvalidUserId", "CredentialIdentityMismatch", "KeyPackageAddressMismatch", "LeafAddressMismatch",
    "UnsupportedSender", "SenderIdentityMismatch", "SessionIdentityMismatch", "WelcomeIdentityMismatch",
    "ReservedSessionNamespace", "WelcomeGroupIdMismatch"};

// The field names of the two-field variants, in their defined order.
std::pair<std::string_view, std::string_view> field_names(K kind) {
  switch (kind) {
    case K::IdentityAddressMismatch: return {"expected", "derived"};
    case K::CredentialIdentityMismatch: return {"expected", "found"};
    case K::KeyPackageAddressMismatch: return {"claimed", "derived"};
    case K::SenderIdentityMismatch: return {"claimed", "authenticated"};
    case K::SessionIdentityMismatch:
    case K::WelcomeIdentityMismatch: return {"expected", "found"};
    case K::WelcomeGroupIdMismatch: return {"expected", "embedded"};
    default: return {};
  }
}

std::string_view prefix(K kind) {
  switch (kind) {
    case K::CryptoGeneration: return "Crypto generation failed: ";
    case K::CredentialCreation: return "Credential creation failed: ";
    case K::KeyPackageCreation: return "Key package creation failed: ";
    case K::InvalidKeyPackage: return "Invalid key package: ";
    case K::GroupCreation: return "Group creation failed: ";
    case K::GroupNotFound: return "Group not found: ";
    case K::AddMember: return "Failed to add member: ";
    case K::RemoveMember: return "Failed to remove member: ";
    case K::Encryption: return "Encryption failed: ";
    case K::Decryption: return "Decryption failed: ";
    case K::SessionDesync: return "Session out of sync: ";
    case K::WelcomeProcessing: return "Welcome processing failed: ";
    case K::Serialization: return "Serialization failed: ";
    case K::Deserialization: return "Deserialization failed: ";
    case K::NoKeyPackage: return "No key package available for user: ";
    case K::SessionNotFound: return "Session not found for user: ";
    case K::InvalidMessage: return "Invalid message format: ";
    case K::UserNotInGroup: return "User not found in group: ";
    case K::MlsCore: return "MlsCore error: ";
    case K::Signing: return "Signing failed: ";
    case K::VerificationFailed: return "Signature verification failed: ";
    case K::InvalidPublicKey: return "Invalid public key: ";
    case K::InvalidGroupId: return "Invalid group id: ";
    case K::InvalidUserId: return "Invalid user id: ";
    case K::UnsupportedSender: return "Unsupported sender: ";
    default: return {};
  }
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_quoted(items[i]);
  }
  return out + "]";
}

std::string_view storage_kind_name(MlsStorageError::Kind kind) {
  switch (kind) {
    case MlsStorageError::Kind::StoreFailed: return "StoreFailed";
    case MlsStorageError::Kind::LoadFailed: return "LoadFailed";
    case MlsStorageError::Kind::DeleteFailed: return "DeleteFailed";
    case MlsStorageError::Kind::KeyNotFound: return "KeyNotFound";
    case MlsStorageError::Kind::CorruptedData: return "CorruptedData";
    case MlsStorageError::Kind::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

}  // namespace

std::string_view roster_context_text(RosterContext context) {
  switch (context) {
    case RosterContext::WelcomeTree: return "Welcome ratchet-tree";
    case RosterContext::CommitAdd: return "committed Add proposal's";
    case RosterContext::CommitUpdate: return "committed Update proposal's";
    case RosterContext::CommitPath: return "commit update-path";
    case RosterContext::MessageSender: return "message sender's";
    case RosterContext::RosterEntry: return "stored roster";
  }
  return "stored roster";
}

std::string_view roster_context_name(RosterContext context) {
  switch (context) {
    case RosterContext::WelcomeTree: return "WelcomeTree";
    case RosterContext::CommitAdd: return "CommitAdd";
    case RosterContext::CommitUpdate: return "CommitUpdate";
    case RosterContext::CommitPath: return "CommitPath";
    case RosterContext::MessageSender: return "MessageSender";
    case RosterContext::RosterEntry: return "RosterEntry";
  }
  return "RosterEntry";
}

MlsError MlsError::text(Kind kind, std::string text) {
  MlsError e(kind);
  e.first_ = std::move(text);
  return e;
}

MlsError MlsError::storage(MlsStorageError error) {
  MlsError e(Kind::Storage);
  e.storage_ = std::move(error);
  return e;
}

MlsError MlsError::outside_validity_window(bool expired) {
  MlsError e(Kind::KeyPackageOutsideValidityWindow);
  e.expired_ = expired;
  return e;
}

MlsError MlsError::commit_not_authorized(std::string committer, std::vector<std::string> added,
                                         std::vector<std::string> removed) {
  MlsError e(Kind::CommitNotAuthorized);
  e.first_ = std::move(committer);
  e.added_ = std::move(added);
  e.removed_ = std::move(removed);
  return e;
}

MlsError MlsError::pair(Kind kind, std::string first, std::string second) {
  MlsError e(kind);
  e.first_ = std::move(first);
  e.second_ = std::move(second);
  return e;
}

MlsError MlsError::leaf_address_mismatch(std::string claimed, std::string derived, RosterContext context) {
  MlsError e = pair(Kind::LeafAddressMismatch, std::move(claimed), std::move(derived));
  e.context_ = context;
  return e;
}

MlsError MlsError::reserved_session_namespace(std::string group_id) {
  return text(Kind::ReservedSessionNamespace, std::move(group_id));
}

MlsError MlsError::from_sealed(const core::SealedError& error) {
  using SK = core::SealedError::Kind;
  switch (error.kind()) {
    case SK::Serialization: return text(Kind::Serialization, error.text());
    case SK::Deserialization: return text(Kind::Deserialization, error.text());
    case SK::InvalidGroupId: return text(Kind::InvalidGroupId, error.text());
    case SK::InvalidPublicKey: return text(Kind::InvalidPublicKey, error.text());
    case SK::FieldTooLarge: return text(Kind::Serialization, error.display());
  }
  return text(Kind::Serialization, error.display());
}

std::string MlsError::display() const {
  switch (kind_) {
    case Kind::Storage: return "Storage error: " + storage_->display();
    case Kind::KeyPackageOutsideValidityWindow:
      return std::string("Key package is outside its validity window by this device's clock: ") +
             (expired_ ? "it has already closed" : "it has not started yet");
    case Kind::NotInitialized: return "MLS not initialized";
    case Kind::CommitNotAuthorized: return "Commit not authorized: " + first_ + " is not an admin of this group";
    case Kind::IdentityAddressMismatch:
      return "Stored identity key derives to '" + second_ + "', but this manager is '" + first_ + "'";
    case Kind::CredentialIdentityMismatch:
      return "Credential identity mismatch: expected '" + first_ + "', key package credential is '" + second_ + "'";
    case Kind::KeyPackageAddressMismatch:
      return "Key package signature key derives to '" + second_ + "', not the claimed address '" + first_ + "'";
    case Kind::LeafAddressMismatch:
      return std::string(roster_context_text(context_)) + " leaf signature key derives to '" + second_ +
             "', not the address its credential claims ('" + first_ + "')";
    case Kind::SenderIdentityMismatch:
      return "Sender identity mismatch: claimed '" + first_ + "', MLS-authenticated sender is '" + second_ + "'";
    case Kind::SessionIdentityMismatch:
      return "Session identity mismatch: envelope names '" + second_ + "', sender's session slot is '" + first_ + "'";
    case Kind::WelcomeIdentityMismatch:
      return "Welcome session-slot mismatch: inviter maps to slot '" + first_ + "', Welcome claims '" + second_ + "'";
    case Kind::ReservedSessionNamespace:
      return "Group Welcome may not target the reserved 'session:' namespace: '" + first_ + "'";
    case Kind::WelcomeGroupIdMismatch:
      return "Welcome group-id mismatch: wire slot '" + first_ + "', Welcome installs under '" + second_ + "'";
    default: return std::string(prefix(kind_)) + first_;
  }
}

std::string MlsError::debug() const {
  const std::string name(kNames[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::NotInitialized: return name;
    case Kind::Storage:
      return name + "(" + std::string(storage_kind_name(storage_->kind())) + "(" +
             base::debug_quoted(storage_->text()) + "))";
    case Kind::KeyPackageOutsideValidityWindow: return name + " { expired: " + (expired_ ? "true" : "false") + " }";
    case Kind::CommitNotAuthorized:
      return name + " { committer: " + base::debug_quoted(first_) + ", added: " + quoted_list(added_) +
             ", removed: " + quoted_list(removed_) + " }";
    case Kind::LeafAddressMismatch:
      return name + " { claimed: " + base::debug_quoted(first_) + ", derived: " + base::debug_quoted(second_) +
             ", context: " + std::string(roster_context_name(context_)) + " }";
    case Kind::UnsupportedSender: return name + " { detail: " + base::debug_quoted(first_) + " }";
    case Kind::ReservedSessionNamespace: return name + " { group_id: " + base::debug_quoted(first_) + " }";
    default: break;
  }
  const auto [a, b] = field_names(kind_);
  if (!a.empty()) {
    return name + " { " + std::string(a) + ": " + base::debug_quoted(first_) + ", " + std::string(b) + ": " +
           base::debug_quoted(second_) + " }";
  }
  return name + "(" + base::debug_quoted(first_) + ")";
}

std::optional<MlsStorageError> storage_error_of(const rfc9420::Error& error) {
  if (!error.storage) return std::nullopt;
  const auto kind = error.storage->kind <= static_cast<std::uint8_t>(MlsStorageError::Kind::Unavailable)
                        ? static_cast<MlsStorageError::Kind>(error.storage->kind)
                        : MlsStorageError::Kind::Unavailable;
  return MlsStorageError(kind, error.storage->text);
}

protocol::MlsError to_protocol_error(const MlsError& error) {
  switch (error.kind()) {
    case MlsError::Kind::KeyPackageOutsideValidityWindow:
      return protocol::MlsError::key_package_outside_validity_window(error.expired());
    case MlsError::Kind::SessionNotFound: return protocol::MlsError::session_not_found(error.message());
    default: return protocol::MlsError::other(error.display());
  }
}

MlsError from_rfc9420(MlsError::Kind kind, const rfc9420::Error& error, std::string_view prefix_text) {
  if (auto storage = storage_error_of(error)) return MlsError::storage(std::move(*storage));
  return MlsError::text(kind, std::string(prefix_text) + error.display());
}

bool MlsError::cryptographic() const {
  switch (kind_) {
    case Kind::Storage:
    case Kind::CryptoGeneration:
    case Kind::Encryption:
    case Kind::Decryption:
    case Kind::Serialization:
    case Kind::Deserialization:
    case Kind::InvalidMessage:
    case Kind::MlsCore:
    case Kind::Signing:
    case Kind::VerificationFailed:
    case Kind::InvalidPublicKey: return true;
    default: return false;
  }
}

}  // namespace kestrane::mls
