/*
 * Builds MLS error values and turns them into text in three ways: display gives a sentence with
 * the details, debug gives the kind's name with its fields, and describe_mls_error gives a fixed
 * sentence per kind. The factories store strings in shared slots, first_ and second_, whose
 * meaning depends on the kind, so argument order, display and the label table must agree. Two
 * tables are indexed directly by the numeric kind and must follow its enumeration order. Some
 * kinds carry extra fields, such as the storage error, the expiry flag or the roster context.
 */
#include "protocol_api/error/mls_error.h"

#include <array>

#include "base/debug_text.h"

namespace kestrane::protocol {
namespace {

using MK = MlsError::Kind;

// Indexed by the numeric value of Kind in debug, so entry n must name enumerator n. A kind
// inserted in the middle needs an entry at the same position here and in the descriptions;
// otherwise the kinds after it print a neighbour's name.
constexpr std::array<std::string_view, 38> kMlsErrorNames = {
    "Storage", "CryptoGeneration", "CredentialCreation", "KeyPackageCreation", "InvalidKeyPackage",
    "KeyPackageOutsideValidityWindow", "GroupCreation", "GroupNotFound", "AddMember", "RemoveMember", "Encryption",
    "Decryption", "SessionDesync", "WelcomeProcessing", "Serialization", "Deserialization", "NotInitialized",
    "NoKeyPackage", "SessionNotFound", "CommitNotAuthorized", "InvalidMessage", "UserNotInGroup", "MlsCore",
    "Signing", "VerificationFailed", "InvalidPublicKey", "IdentityAddressMismatch", "InvalidGroupId",
    "InvalidUserId", "CredentialIdentityMismatch", "KeyPackageAddressMismatch", "LeafAddressMismatch",
    "UnsupportedSender", "SenderIdentityMismatch", "SessionIdentityMismatch", "WelcomeIdentityMismatch",
    "ReservedSessionNamespace", "WelcomeGroupIdMismatch"};

// By kind, in the enumeration's order.
constexpr std::array<std::string_view, 38> kMlsErrorDescriptions = {
    "Secure storage operation failed",
    "Cryptographic key generation failed",
    "MLS credential creation failed",
    "Key package creation failed",
    "The peer's key package was malformed or unusable",
    "The peer's key package is not valid at this device's time",
    "MLS group creation failed",
    "No local MLS group state for the requested conversation",
    "Adding a member to the MLS group failed",
    "Removing a member from the MLS group failed",
    "MLS encryption failed",
    "MLS decryption failed",
    "The session is out of sync with the peer's epoch (recoverable by re-keying)",
    "The Welcome message could not be processed",
    "Serialization failed",
    "Deserialization failed",
    "MLS is not initialized on this device",
    "No key package is available for the peer",
    "No local MLS session with the peer",
    "A membership commit was refused: its committer is not an admin of this group",
    "The MLS message was malformed",
    "The user is not a member of this group",
    "The MLS library reported an error",
    "Signing failed",
    "Signature verification failed",
    "The public key was malformed",
    "The stored identity key does not derive to this device's own address",
    "The group id failed validation",
    "The user id failed validation",
    "A key package's credential names a different identity than the one it was claimed for",
    "A key package's signature key does not derive to the address it claims",
    "A ratchet-tree leaf carries an identity its own signature key does not derive to",
    "The message was authenticated to a sender role this SDK does not accept",
    "The MLS-authenticated sender does not match the sender the transport attributed the message to",
    "The envelope names a session slot that is not the one shared with the claimed sender",
    "The Welcome names a session slot that is not the one shared with its inviter",
    "A group Welcome targeted the reserved 1:1 session namespace",
    "The Welcome's embedded group id does not match the slot it was delivered under"};
// Compares lengths only; it cannot tell whether the entries stand in the right order.
static_assert(kMlsErrorDescriptions.size() == kMlsErrorNames.size());

// The field names of the two-field variants, in their defined order.
std::pair<std::string_view, std::string_view> mls_error_field_names(MK kind) {
  // The first label belongs to first_ and the second to second_. LeafAddressMismatch also has two
  // strings but is absent, because debug prints it separately with its context.
  switch (kind) {
    case MK::IdentityAddressMismatch: return {"expected", "derived"};
    case MK::CredentialIdentityMismatch: return {"expected", "found"};
    case MK::KeyPackageAddressMismatch: return {"claimed", "derived"};
    case MK::SenderIdentityMismatch: return {"claimed", "authenticated"};
    case MK::SessionIdentityMismatch:
    case MK::WelcomeIdentityMismatch: return {"expected", "found"};
    case MK::WelcomeGroupIdMismatch: return {"expected", "embedded"};
    // The empty pair tells debug to use the single-text form.
    default: return {};
  }
}

// Serves the kinds whose display is a lead-in followed by first_. The colon and space are part of
// the prefix, so display can append directly.
std::string_view mls_error_prefix(MK kind) {
  switch (kind) {
    case MK::CryptoGeneration: return "Crypto generation failed: ";
    case MK::CredentialCreation: return "Credential creation failed: ";
    case MK::KeyPackageCreation: return "Key package creation failed: ";
    case MK::InvalidKeyPackage: return "Invalid key package: ";
    case MK::GroupCreation: return "Group creation failed: ";
    case MK::GroupNotFound: return "Group not found: ";
    case MK::AddMember: return "Failed to add member: ";
    case MK::RemoveMember: return "Failed to remove member: ";
    case MK::Encryption: return "Encryption failed: ";
    case MK::Decryption: return "Decryption failed: ";
    case MK::SessionDesync: return "Session out of sync: ";
    case MK::WelcomeProcessing: return "Welcome processing failed: ";
    case MK::Serialization: return "Serialization failed: ";
    case MK::Deserialization: return "Deserialization failed: ";
    case MK::NoKeyPackage: return "No key package available for user: ";
    case MK::SessionNotFound: return "Session not found for user: ";
    case MK::InvalidMessage: return "Invalid message format: ";
    case MK::UserNotInGroup: return "User not found in group: ";
    case MK::MlsCore: return "MlsCore error: ";
    case MK::Signing: return "Signing failed: ";
    case MK::VerificationFailed: return "Signature verification failed: ";
    case MK::InvalidPublicKey: return "Invalid public key: ";
    case MK::InvalidGroupId: return "Invalid group id: ";
    case MK::InvalidUserId: return "Invalid user id: ";
    case MK::UnsupportedSender: return "Unsupported sender: ";
    // The kinds that end here have their own case in display; a new kind in neither switch would
    // show first_ with no lead-in.
    default: return {};
  }
}

// The separator goes before every item but the first, so an empty list gives [] and no trailing
// comma appears.
std::string mls_error_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_quoted(items[i]);
  }
  return out + "]";
}

std::string_view mls_storage_kind_name(MlsStorageError::Kind kind) {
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

// Phrases shaped to stand before "leaf signature key derives to" in display, which is why some end
// in a possessive.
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

// The kind is not checked here; it must be one whose display and debug need only first_.
MlsError MlsError::text(Kind kind, std::string text) {
  MlsError e(kind);
  e.first_ = std::move(text);
  return e;
}

// display and debug dereference storage_ for this kind without testing it, so a Storage error must
// be made here and not through text.
MlsError MlsError::storage(MlsStorageError error) {
  MlsError e(Kind::Storage);
  e.storage_ = std::move(error);
  return e;
}

// true means the window has closed, false that it has not opened yet; both share one kind.
MlsError MlsError::outside_validity_window(bool expired) {
  MlsError e(Kind::KeyPackageOutsideValidityWindow);
  e.expired_ = expired;
  return e;
}

// Keeps the Decryption kind, so display, debug and describe_mls_error show it like any other
// decryption failure; only the flag sets it apart.
MlsError MlsError::beyond_receive_window(std::string text) {
  MlsError e = MlsError::text(Kind::Decryption, std::move(text));
  e.beyond_window_ = true;
  return e;
}

// Same pattern as beyond_receive_window with its own flag, so code must test the flag and not the
// text to tell the two apart.
MlsError MlsError::key_spent(std::string text) {
  MlsError e = MlsError::text(Kind::Decryption, std::move(text));
  e.key_spent_ = true;
  return e;
}

// display uses the committer alone; the two lists appear only in debug.
MlsError MlsError::commit_not_authorized(std::string committer, std::vector<std::string> added,
                                         std::vector<std::string> removed) {
  MlsError e(Kind::CommitNotAuthorized);
  e.first_ = std::move(committer);
  e.added_ = std::move(added);
  e.removed_ = std::move(removed);
  return e;
}

// Order matters: first is the expected or claimed value, second the one found or derived. Swapped
// arguments still compile and reverse the meaning of the message.
MlsError MlsError::pair(Kind kind, std::string first, std::string second) {
  MlsError e(kind);
  e.first_ = std::move(first);
  e.second_ = std::move(second);
  return e;
}

// Goes through pair for the two addresses, then records where the leaf was met, since display
// begins with that phrase.
MlsError MlsError::leaf_address_mismatch(std::string claimed, std::string derived, RosterContext context) {
  MlsError e = pair(Kind::LeafAddressMismatch, std::move(claimed), std::move(derived));
  e.context_ = context;
  return e;
}

MlsError MlsError::reserved_session_namespace(std::string group_id) {
  return text(Kind::ReservedSessionNamespace, std::move(group_id));
}

// Carries a sealing error into this type. Where a matching kind exists the raw text is passed,
// because display adds the lead-in itself.
MlsError MlsError::from_sealed(const core::SealedError& error) {
  using SK = core::SealedError::Kind;
  switch (error.kind()) {
    case SK::Serialization: return text(Kind::Serialization, error.text());
    case SK::Deserialization: return text(Kind::Deserialization, error.text());
    case SK::InvalidGroupId: return text(Kind::InvalidGroupId, error.text());
    case SK::InvalidPublicKey: return text(Kind::InvalidPublicKey, error.text());
    // No kind of its own here, so it is folded into Serialization, with the full display text
    // keeping the original description.
    case SK::FieldTooLarge: return text(Kind::Serialization, error.display());
  }
  return text(Kind::Serialization, error.display());
}

// Kinds with their own wording are listed; the rest fall to the prefix table. An
// IdentityAddressMismatch with first "A" and second "B" reads: Stored identity key derives to 'B',
// but this manager is 'A'.
std::string MlsError::display() const {
  switch (kind_) {
    case Kind::Storage: return "Storage error: " + storage_->display();
    case Kind::KeyPackageOutsideValidityWindow:
      // The std::string comes first so that + concatenates; the conditional yields a plain
      // character pointer.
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
    default: return std::string(mls_error_prefix(kind_)) + first_;
  }
}

// Three shapes come out: the bare name, Name(...) for unlabelled content, and Name { label: value
// } for labelled fields. Strings pass through debug_quoted, unlike in display.
std::string MlsError::debug() const {
  const std::string name(kMlsErrorNames[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::NotInitialized: return name;
    case Kind::Storage:
      return name + "(" + std::string(mls_storage_kind_name(storage_->kind())) + "(" +
             base::debug_quoted(storage_->text()) + "))";
    case Kind::KeyPackageOutsideValidityWindow: return name + " { expired: " + (expired_ ? "true" : "false") + " }";
    case Kind::CommitNotAuthorized:
      return name + " { committer: " + base::debug_quoted(first_) + ", added: " + mls_error_quoted_list(added_) +
             ", removed: " + mls_error_quoted_list(removed_) + " }";
    case Kind::LeafAddressMismatch:
      return name + " { claimed: " + base::debug_quoted(first_) + ", derived: " + base::debug_quoted(second_) +
             ", context: " + std::string(roster_context_name(context_)) + " }";
    // This kind and the next hold a single text that still needs a label, so they must be caught
    // before the unlabelled form at the end.
    case Kind::UnsupportedSender: return name + " { detail: " + base::debug_quoted(first_) + " }";
    case Kind::ReservedSessionNamespace: return name + " { group_id: " + base::debug_quoted(first_) + " }";
    default: break;
  }
  // SenderIdentityMismatch gets claimed and authenticated here and prints both labelled;
  // GroupNotFound gets an empty pair, skips the block and prints as GroupNotFound(...).
  const auto [a, b] = mls_error_field_names(kind_);
  if (!a.empty()) {
    return name + " { " + std::string(a) + ": " + base::debug_quoted(first_) + ", " + std::string(b) + ": " +
           base::debug_quoted(second_) + " }";
  }
  return name + "(" + base::debug_quoted(first_) + ")";
}

// Depends on the kind alone, so ids and other details from the error do not appear. The view
// points at static text and stays valid after the error is gone.
std::string_view describe_mls_error(const MlsError& error) {
  return kMlsErrorDescriptions[static_cast<std::size_t>(error.kind())];
}

// Kinds not listed return false, so a new kind counts as non-cryptographic until added here. The
// list decides, not the name: Storage is true, while SessionDesync and InvalidKeyPackage are
// false.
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

}  // namespace kestrane::protocol
