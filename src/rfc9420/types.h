/*
 * Gives names and fixed widths to the numbers that MLS messages carry. The values are part of the
 * protocol, so changing one breaks exchange with other implementations. Codes kept as integer
 * aliases can hold values without a name here, but the compiler does not tell one alias from
 * another of the same width.
 */
#pragma once

// Code points of RFC 9420 §17 that the structures carry.

#include <cstdint>

namespace rfc9420 {

using ProtocolVersion = std::uint16_t;
using CipherSuiteId = std::uint16_t;
using ExtensionType = std::uint16_t;
using ProposalType = std::uint16_t;
using CredentialType = std::uint16_t;
using LeafIndex = std::uint32_t;

inline constexpr ProtocolVersion kMls10 = 1;

inline constexpr CipherSuiteId kSuiteX25519Aes128GcmSha256Ed25519 = 0x0001;

namespace extension_type {
inline constexpr ExtensionType kApplicationId = 1;
inline constexpr ExtensionType kRatchetTree = 2;
inline constexpr ExtensionType kRequiredCapabilities = 3;
inline constexpr ExtensionType kExternalPub = 4;
inline constexpr ExtensionType kExternalSenders = 5;
}  // namespace extension_type

namespace proposal_type {
inline constexpr ProposalType kAdd = 1;
inline constexpr ProposalType kUpdate = 2;
inline constexpr ProposalType kRemove = 3;
inline constexpr ProposalType kPsk = 4;
inline constexpr ProposalType kReInit = 5;
inline constexpr ProposalType kExternalInit = 6;
inline constexpr ProposalType kGroupContextExtensions = 7;
}  // namespace proposal_type

namespace credential_type {
inline constexpr CredentialType kBasic = 1;
inline constexpr CredentialType kX509 = 2;
}  // namespace credential_type

// A cast from a received number can yield a value that matches no enumerator, so it still has to
// be checked. Zero names nothing in this enum or the ones below.
enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };

enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };

enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

}  // namespace rfc9420
