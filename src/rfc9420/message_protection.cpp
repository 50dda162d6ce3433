/*
 * Turns framed content into signed, MACed or encrypted messages and back. A sender calls
 * sign_content and then one of the protect functions; a receiver calls the matching unprotect
 * function and must then verify the signature, since unprotecting alone proves only knowledge of
 * group secrets. Both directions rebuild the signed and authenticated bytes with the same helpers,
 * so a change to a helper's field order affects both. The private path also changes the caller's
 * SecretTree: sending takes the next ratchet key, and receiving looks a key up and consumes it
 * only after decryption succeeds.
 */
#include "rfc9420/message_protection.h"

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/ed25519.h"

namespace rfc9420 {
namespace {

constexpr std::string_view kContentLabel = "FramedContentTBS";

// The group is compared first, so a message from another group reports WrongGroup even when its
// epoch differs too.
Result<void> check_group_and_epoch(ByteView group_id, std::uint64_t epoch, const GroupContext& context) {
  if (!std::ranges::equal(group_id, context.group_id)) {
    return fail(ErrorCode::WrongGroup, "message is for another group");
  }
  if (epoch != context.epoch) {
    return fail(ErrorCode::WrongEpoch, "message epoch " + std::to_string(epoch) + " differs from group epoch " +
                                           std::to_string(context.epoch));
  }
  return {};
}

// The signed bytes followed by the auth data, so the membership tag also covers the signature and
// a commit's confirmation tag. Filling in the confirmation tag after the MAC was made would
// invalidate the membership tag.
Bytes authenticated_content_tbm(const AuthenticatedContent& content, const GroupContext& context) {
  TlsWriter w;
  w.raw(framed_content_tbs(content.wire_format, content.content, context));
  content.auth.encode(w, content.content.content_type());
  return w.take();
}

Bytes sender_data_aad(ByteView group_id, std::uint64_t epoch, ContentType type) {
  TlsWriter w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(type));
  return w.take();
}

// Binds the fields that travel in the clear to the ciphertext: a changed group id, epoch, type or
// authenticated_data makes decryption fail.
Bytes content_aad(ByteView group_id, std::uint64_t epoch, ContentType type, ByteView authenticated_data) {
  TlsWriter w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(type));
  w.opaque(authenticated_data);
  return w.take();
}

// XORs the guard into the first four nonce bytes of a copy; a byte 0x5a with guard byte 0x0f
// becomes 0x55. Sender and receiver both start from the ratchet's nonce and get the same result.
// The nonce must be at least four bytes long.
SecretBytes guarded_nonce(const SecretBytes& nonce, const std::array<std::uint8_t, 4>& reuse_guard) {
  SecretBytes out = nonce;
  for (std::size_t i = 0; i < reuse_guard.size(); ++i) out[i] ^= reuse_guard[i];
  return out;
}

RatchetType ratchet_for(ContentType type) {
  return type == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
}

}  // namespace

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  TlsWriter w;
  w.u16(kMls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  content.encode(w);
  const SenderType type = content.sender.sender_type;
  // Other sender types sign without the context, so for them the signature does not depend on the
  // group state passed in.
  if (type == SenderType::Member || type == SenderType::NewMemberCommit) context.encode(w);
  return w.take();
}

Result<AuthenticatedContent> sign_content(const CipherSuite& suite, WireFormat wire_format, FramedContent content,
                                          const GroupContext& context, ByteView signature_private_key) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.content = std::move(content);
  // Signs out.content because the parameter has already been moved from.
  auto signature = suite.sign_with_label(signature_private_key, kContentLabel,
                                         framed_content_tbs(wire_format, out.content, context));
  if (!signature) return std::unexpected(signature.error());
  out.auth.signature = std::move(*signature);
  // The tag is present but empty, and it is not part of the signed bytes, so the caller can fill
  // it later without signing again. It must be filled before the content is protected.
  if (out.content.content_type() == ContentType::Commit) out.auth.confirmation_tag = Bytes{};
  return out;
}

// The signed bytes are rebuilt from the content and include its wire format, so a signature made
// for a PublicMessage does not verify for the same content marked as a PrivateMessage.
Result<void> verify_content(const CipherSuite& suite, const AuthenticatedContent& content,
                            const GroupContext& context, ByteView signature_public_key) {
  if (!suite.verify_with_label(signature_public_key, kContentLabel,
                               framed_content_tbs(content.wire_format, content.content, context),
                               content.auth.signature)) {
    return fail(ErrorCode::InvalidSignature, "framed content signature does not verify");
  }
  return {};
}

AuthenticatedContent sign_content(const CipherSuite& suite, WireFormat wire_format, FramedContent content,
                                  const GroupContext& context, kestrane::crypto::Ed25519Signer& signer) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.content = std::move(content);
  out.auth.signature = suite.sign_with_label(signer, kContentLabel, framed_content_tbs(wire_format, out.content, context));
  if (out.content.content_type() == ContentType::Commit) out.auth.confirmation_tag = Bytes{};
  return out;
}

Result<void> verify_content(const CipherSuite& suite, const AuthenticatedContent& content,
                            const GroupContext& context, kestrane::crypto::Ed25519Verifier& verifier) {
  if (!suite.verify_with_label(verifier, kContentLabel,
                               framed_content_tbs(content.wire_format, content.content, context),
                               content.auth.signature)) {
    return fail(ErrorCode::InvalidSignature, "framed content signature does not verify");
  }
  return {};
}

Result<PublicMessage> protect_public_message(const CipherSuite& suite, const AuthenticatedContent& content,
                                             const GroupContext& context, ByteView membership_key) {
  // The signature covers the wire format, so wrapping content signed for another one would give a
  // message whose signature cannot verify.
  if (content.wire_format != WireFormat::PublicMessage) {
    return fail(ErrorCode::InvalidArgument, "content was signed for another wire format");
  }
  if (content.content.sender.sender_type != SenderType::Member) {
    return fail(ErrorCode::Unsupported, "only member senders are supported");
  }
  if (content.content.content_type() == ContentType::Application) {
    return fail(ErrorCode::Unsupported, "application data is sent only as a PrivateMessage");
  }
  PublicMessage out;
  out.content = content.content;
  out.auth = content.auth;
  out.membership_tag = suite.mac(membership_key, authenticated_content_tbm(content, context));
  return out;
}

Result<AuthenticatedContent> unprotect_public_message(const CipherSuite& suite, const PublicMessage& message,
                                                      const GroupContext& context, ByteView membership_key) {
  auto checked = check_group_and_epoch(message.content.group_id, message.content.epoch, context);
  if (!checked) return std::unexpected(checked.error());
  if (message.content.sender.sender_type != SenderType::Member) {
    // The failure carries the sender's type and index, so a caller can tell which kind of sender
    // was turned down.
    Failure e{ErrorCode::UnsupportedSender, "only member senders are supported"};
    e.sender = SenderFailure{static_cast<std::uint8_t>(message.content.sender.sender_type),
                             message.content.sender.index, false};
    return std::unexpected(std::move(e));
  }
  // The wire format is set here because it is part of the MACed bytes; any other value would make
  // the tag check fail.
  AuthenticatedContent out{WireFormat::PublicMessage, message.content, message.auth};
  // A missing tag fails just like a wrong one, and testing for it first keeps the optional from
  // being read while empty.
  if (!message.membership_tag ||
      !suite.verify_mac(membership_key, authenticated_content_tbm(out, context), *message.membership_tag)) {
    return fail(ErrorCode::InvalidMembershipTag, "membership tag does not verify");
  }
  return out;
}

Result<PrivateMessage> protect_private_message(const CipherSuite& suite, const AuthenticatedContent& content,
                                               SecretTree& secret_tree, ByteView sender_data_secret,
                                               PrivateMessageOptions options, Random random) {
  const FramedContent& framed = content.content;
  if (content.wire_format != WireFormat::PrivateMessage) {
    return fail(ErrorCode::InvalidArgument, "content was signed for another wire format");
  }
  if (framed.sender.sender_type != SenderType::Member) {
    return fail(ErrorCode::InvalidArgument, "a PrivateMessage needs a member sender");
  }
  const ContentType type = framed.content_type();

  // PrivateMessageContent: body, auth data, zero padding.
  TlsWriter plain;
  framed.encode_body(plain);
  content.auth.encode(plain, type);
  // Block sizes 0 and 1 both mean no padding, and the test also avoids a modulo by zero. With 100
  // bytes and a block of 32 the remainder is 4, so 28 zeros bring the plaintext to 128; the AEAD
  // tag comes on top of that.
  if (options.padding_block > 1) {
    // Pad so the ciphertext hides lengths within one block.
    const std::size_t rem = plain.bytes().size() % options.padding_block;
    if (rem != 0) plain.raw(Bytes(options.padding_block - rem, 0));
  }

  SenderData sender_data;
  sender_data.leaf_index = framed.sender.index;
  // Drawn before the ratchet is touched, so a failing random source does not use up a generation.
  if (auto filled = random.fill(sender_data.reuse_guard); !filled) {
    return fail(ErrorCode::Crypto, "random source failed: " + filled.error().display());
  }
  auto key = secret_tree.next_key(framed.sender.index, ratchet_for(type));
  if (!key) return std::unexpected(key.error());
  sender_data.generation = key->generation;

  PrivateMessage out;
  out.group_id = framed.group_id;
  out.epoch = framed.epoch;
  out.content_type = type;
  out.authenticated_data = framed.authenticated_data;
  auto ciphertext = suite.seal(key->key, guarded_nonce(key->nonce, sender_data.reuse_guard),
                               content_aad(out.group_id, out.epoch, type, out.authenticated_data), plain.bytes());
  if (!ciphertext) return std::unexpected(ciphertext.error());
  out.ciphertext = std::move(*ciphertext);

  // The sender data key is derived from the finished ciphertext, so the content has to be sealed
  // first. The receiver goes the other way round and opens the sender data before the content.
  const SenderDataKey sd_key = derive_sender_data_key(suite, sender_data_secret, out.ciphertext);
  auto encrypted_sender = suite.seal(sd_key.key, sd_key.nonce, sender_data_aad(out.group_id, out.epoch, type),
                                     encode(sender_data));
  if (!encrypted_sender) return std::unexpected(encrypted_sender.error());
  out.encrypted_sender_data = std::move(*encrypted_sender);
  return out;
}

namespace {

// The sender data of a PrivateMessage and the content key it names, after
// the group and epoch check.
struct OpenedSender {
  SenderData data;
  RatchetKey key;
};

// Decrypts the sender data to learn leaf and generation, then looks up the content key for them.
// The key is not consumed here: callers do that once the content has decrypted, so a forged
// ciphertext does not spend a key the real message still needs. The leaf index is only a claim
// until the signature is verified.
Result<OpenedSender> open_sender(const CipherSuite& suite, const PrivateMessageView& message,
                                 const GroupContext& context, SecretTree& secret_tree, ByteView sender_data_secret) {
  auto checked = check_group_and_epoch(message.group_id, message.epoch, context);
  if (!checked) return std::unexpected(checked.error());
  const ContentType type = message.content_type;

  const SenderDataKey sd_key = derive_sender_data_key(suite, sender_data_secret, message.ciphertext);
  auto sender_bytes = suite.open(sd_key.key, sd_key.nonce, sender_data_aad(message.group_id, message.epoch, type),
                                 message.encrypted_sender_data);
  if (!sender_bytes) return fail(ErrorCode::Crypto, "sender data does not decrypt");
  auto sender_data = decode<SenderData>(*sender_bytes);
  if (!sender_data) return std::unexpected(sender_data.error());

  auto key = secret_tree.key_for(sender_data->leaf_index, ratchet_for(type), sender_data->generation);
  if (!key) return std::unexpected(key.error());
  return OpenedSender{*sender_data, std::move(*key)};
}

// Empty padding passes; a single nonzero byte anywhere is a Decode failure.
Result<void> check_padding(ByteView padding) {
  if (!std::ranges::all_of(padding, [](std::uint8_t b) { return b == 0; })) {
    return fail(ErrorCode::Decode, "PrivateMessage padding is not all zeros");
  }
  return {};
}

}  // namespace

Result<AuthenticatedContent> unprotect_private_message(const CipherSuite& suite, const PrivateMessageView& message,
                                                       const GroupContext& context, SecretTree& secret_tree,
                                                       ByteView sender_data_secret) {
  auto sender = open_sender(suite, message, context, secret_tree, sender_data_secret);
  if (!sender) return std::unexpected(sender.error());
  const ContentType type = message.content_type;
  const SenderData& sender_data = sender->data;
  auto plain = suite.open(sender->key.key, guarded_nonce(sender->key.nonce, sender_data.reuse_guard),
                          content_aad(message.group_id, message.epoch, type, message.authenticated_data),
                          message.ciphertext);
  if (!plain) return fail(ErrorCode::Crypto, "message content does not decrypt");
  // Decrypted: the key is spent whatever the content turns out to be.
  secret_tree.consume(sender_data.leaf_index, ratchet_for(type), sender_data.generation);

  AuthenticatedContent out;
  out.wire_format = WireFormat::PrivateMessage;
  out.content.group_id.assign(message.group_id.begin(), message.group_id.end());
  out.content.epoch = message.epoch;
  out.content.sender = Sender::member(sender_data.leaf_index);
  out.content.authenticated_data.assign(message.authenticated_data.begin(), message.authenticated_data.end());
  // Body and auth data are read in sequence and the reader is checked once for both. Whatever lies
  // beyond its final position is padding.
  TlsReader r(*plain);
  out.content.content = FramedContent::decode_body(r, type);
  out.auth = FramedContentAuthData::decode(r, type);
  if (!r.ok()) return std::unexpected(*r.error());
  if (auto ok = check_padding(ByteView(*plain).subspan(r.position())); !ok) return std::unexpected(ok.error());
  return out;
}

Result<AuthenticatedContent> unprotect_private_message(const CipherSuite& suite, const PrivateMessage& message,
                                                       const GroupContext& context, SecretTree& secret_tree,
                                                       ByteView sender_data_secret) {
  return unprotect_private_message(suite, PrivateMessageView::of(message), context, secret_tree, sender_data_secret);
}

// Lays out one buffer as label, length, TBS head, plaintext and finally group context, decrypting
// into the middle so the application data is not copied again for verification. The result still
// has to go through verify_application.
Result<OpenedApplication> unprotect_private_application(const CipherSuite& suite, const PrivateMessageView& message,
                                                        const GroupContext& context, SecretTree& secret_tree,
                                                        ByteView sender_data_secret) {
  if (message.content_type != ContentType::Application) {
    return fail(ErrorCode::InvalidArgument, "the message does not carry application data");
  }
  auto sender = open_sender(suite, message, context, secret_tree, sender_data_secret);
  if (!sender) return std::unexpected(sender.error());
  const SenderData& sender_data = sender->data;
  // A ciphertext shorter than the tag would make the plain_size subtraction below wrap around.
  if (message.ciphertext.size() < kestrane::crypto::kAeadTagSize) {
    return fail(ErrorCode::Crypto, "message content does not decrypt");
  }

  // The signature input is SignContent { "MLS 1.0 FramedContentTBS"<V>,
  // FramedContentTBS<V> }: the label, the TBS length, then the TBS, whose
  // application_data<V> is byte for byte what the plaintext starts with.
  // The TBS starts at a fixed place with room before it for the longest
  // length; the label and the length are written once the length is known.
  const Bytes label = mls_label(kContentLabel);
  TlsWriter label_field;
  label_field.opaque(label);
  const std::size_t tbs_at = label_field.bytes().size() + 4;
  // These fields must match, in order and encoding, what framed_content_tbs writes for a member
  // sender. If the two drift apart, valid signatures stop verifying here.
  TlsWriter head;
  head.u16(kMls10);
  head.u16(static_cast<std::uint16_t>(WireFormat::PrivateMessage));
  head.opaque(message.group_id);
  head.u64(message.epoch);
  Sender::member(sender_data.leaf_index).encode(head);
  head.opaque(message.authenticated_data);
  head.u8(static_cast<std::uint8_t>(ContentType::Application));
  TlsWriter context_field;
  context.encode(context_field);

  const std::size_t plain_at = tbs_at + head.bytes().size();
  const std::size_t plain_size = message.ciphertext.size() - kestrane::crypto::kAeadTagSize;
  OpenedApplication out;
  out.sender = sender_data.leaf_index;
  // Reserves room for the context as well, so the insert further down does not reallocate. With
  // plain_at 109, 200 plaintext bytes and a 120-byte context, that is 429 reserved and 309 in use
  // for now.
  out.signed_bytes.reserve(plain_at + plain_size + context_field.bytes().size());
  out.signed_bytes.resize(plain_at + plain_size);
  std::ranges::copy(head.bytes(), out.signed_bytes.begin() + static_cast<std::ptrdiff_t>(tbs_at));
  auto opened = suite.open_into(sender->key.key, guarded_nonce(sender->key.nonce, sender_data.reuse_guard),
                                content_aad(message.group_id, message.epoch, ContentType::Application,
                                            message.authenticated_data),
                                message.ciphertext, std::span(out.signed_bytes).subspan(plain_at, plain_size));
  if (!opened) return fail(ErrorCode::Crypto, "message content does not decrypt");
  // Decrypted: the key is spent whatever the content turns out to be.
  secret_tree.consume(sender_data.leaf_index, ratchet_for(ContentType::Application), sender_data.generation);

  // PrivateMessageContent: application_data<V>, signature<V>, zero padding.
  std::size_t data_end = 0;
  {
    // The reader and its view point into signed_bytes, so they live in a scope that ends before
    // the buffer is resized.
    TlsReader r(ByteView(out.signed_bytes).subspan(plain_at));
    const ByteView data = r.opaque_view();
    data_end = plain_at + r.position();
    // Steps back over the data only, leaving its length prefix in front. With plain_at 109 and 5
    // data bytes behind a one-byte prefix, the position is 6, data_end 115 and data_offset 110.
    out.data_offset = data_end - data.size();
    out.data_size = data.size();
    // Kept in its own buffer, since the signature's place in signed_bytes is cut off and reused
    // for the context below.
    out.signature = r.opaque();
    if (!r.ok()) return std::unexpected(*r.error());
    if (auto ok = check_padding(ByteView(out.signed_bytes).subspan(plain_at + r.position())); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Drops signature and padding, so the context follows directly after the application data as the
  // TBS requires. data_offset stays valid because nothing before data_end moves.
  out.signed_bytes.resize(data_end);
  out.signed_bytes.insert(out.signed_bytes.end(), context_field.bytes().begin(), context_field.bytes().end());

  TlsWriter length;
  length.varint(out.signed_bytes.size() - tbs_at);
  // Label and length are placed to end exactly at tbs_at, leaving any spare bytes at the front.
  // The label field is 25 bytes (24 characters and a one-byte length), so tbs_at is 29; a 300-byte
  // TBS needs a two-byte length, and signed_from becomes 2.
  out.signed_from = tbs_at - length.bytes().size() - label_field.bytes().size();
  auto at = std::ranges::copy(label_field.bytes(), out.signed_bytes.begin() + static_cast<std::ptrdiff_t>(out.signed_from));
  std::ranges::copy(length.bytes(), at.out);
  return out;
}

// Calls the verifier directly rather than through verify_with_label, because signature_input()
// already contains the label and length.
Result<void> verify_application(const OpenedApplication& opened, kestrane::crypto::Ed25519Verifier& verifier) {
  if (!verifier.verify(opened.signature_input(), opened.signature)) {
    return fail(ErrorCode::InvalidSignature, "framed content signature does not verify");
  }
  return {};
}

}  // namespace rfc9420
