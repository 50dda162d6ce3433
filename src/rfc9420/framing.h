#pragma once

// Message framing structures (RFC 9420 §6) and the MLSMessage envelope.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "rfc9420/codec.h"
#include "rfc9420/group_context.h"
#include "rfc9420/key_package.h"
#include "rfc9420/proposal.h"
#include "rfc9420/types.h"
#include "rfc9420/welcome.h"

namespace rfc9420 {

struct Sender {
  SenderType sender_type = SenderType::Member;
  std::uint32_t index = 0;  // leaf index (member) or sender index (external)

  static Sender member(LeafIndex leaf) { return {SenderType::Member, leaf}; }
  void encode(TlsWriter& w) const;
  static Sender decode(TlsReader& r);
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // Application data, a proposal or a commit; the alternative fixes the
  // content type.
  std::variant<Bytes, Proposal, Commit> content;

  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  void encode(TlsWriter& w) const;
  static FramedContent decode(TlsReader& r);
  // The content alone, as a PrivateMessage carries it.
  void encode_body(TlsWriter& w) const;
  static std::variant<Bytes, Proposal, Commit> decode_body(TlsReader& r, ContentType type);
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;  // commits only

  void encode(TlsWriter& w, ContentType type) const;
  static FramedContentAuthData decode(TlsReader& r, ContentType type);
  bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::PrivateMessage;
  FramedContent content;
  FramedContentAuthData auth;

  void encode(TlsWriter& w) const;
  static AuthenticatedContent decode(TlsReader& r);
  bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;  // member senders only

  void encode(TlsWriter& w) const;
  static PublicMessage decode(TlsReader& r);
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;

  void encode(TlsWriter& w) const;
  static PrivateMessage decode(TlsReader& r);
  bool operator==(const PrivateMessage&) const = default;
};

// A PrivateMessage as it lies in received bytes, which must outlive it.
struct PrivateMessageView {
  ByteView group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  ByteView authenticated_data;
  ByteView encrypted_sender_data;
  ByteView ciphertext;

  static PrivateMessageView of(const PrivateMessage& m);
  static PrivateMessageView decode(TlsReader& r);
};

struct SenderData {
  LeafIndex leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};

  void encode(TlsWriter& w) const;
  static SenderData decode(TlsReader& r);
  bool operator==(const SenderData&) const = default;
};

struct MlsMessage {
  ProtocolVersion version = kMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;

  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  void encode(TlsWriter& w) const;
  static MlsMessage decode(TlsReader& r);
  bool operator==(const MlsMessage&) const = default;
};

// The PrivateMessage of a whole MLSMessage, read in place; nullopt when the
// message is of another wire format or does not decode (decode<MlsMessage>
// says why).
std::optional<PrivateMessageView> private_message_in(ByteView message);

// Reads a content type byte, failing on values outside 1..3.
ContentType read_content_type(TlsReader& r);

}  // namespace rfc9420
