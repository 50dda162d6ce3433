/*
 * Turns error codes and failures into readable text for messages.
 */
#include "rfc9420/error.h"

namespace rfc9420 {

std::string_view error_code_name(ErrorCode code) {
  // There is no default case, so compilers that check enum switches can point out a newly added
  // code that has no name here.
  switch (code) {
    case ErrorCode::Decode: return "decode error";
    case ErrorCode::UnsupportedCipherSuite: return "unsupported cipher suite";
    case ErrorCode::Unsupported: return "unsupported";
    case ErrorCode::InvalidArgument: return "invalid argument";
    case ErrorCode::InvalidMessage: return "invalid message";
    case ErrorCode::WrongGroup: return "wrong group";
    case ErrorCode::WrongEpoch: return "wrong epoch";
    case ErrorCode::Crypto: return "crypto failure";
    case ErrorCode::InvalidSignature: return "invalid signature";
    case ErrorCode::InvalidMembershipTag: return "invalid membership tag";
    case ErrorCode::InvalidConfirmationTag: return "invalid confirmation tag";
    case ErrorCode::GenerationConsumed: return "generation consumed";
    case ErrorCode::GenerationTooFar: return "generation too far ahead";
    case ErrorCode::InvalidLifetime: return "invalid lifetime";
    case ErrorCode::InvalidKeyPackage: return "invalid key package";
    case ErrorCode::InvalidLeafNode: return "invalid leaf node";
    case ErrorCode::InvalidTree: return "invalid ratchet tree";
    case ErrorCode::NoMatchingKeyPackage: return "no matching key package";
    case ErrorCode::Inactive: return "group inactive";
    case ErrorCode::Storage: return "storage failure";
    case ErrorCode::UnsupportedSender: return "unsupported sender";
  }
  // Reached only by a value outside the cases above, such as an integer cast to ErrorCode.
  return "unknown error";
}

// A Decode failure with the message "trailing bytes after value" reads "decode error: trailing
// bytes after value". With an empty message the name stands alone, without a dangling colon.
std::string Failure::display() const {
  std::string out(error_code_name(code));
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

}  // namespace rfc9420
