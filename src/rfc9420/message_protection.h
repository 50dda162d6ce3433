#pragma once

// Signing, MACing and encrypting framed content (RFC 9420 §6): the
// FramedContentTBS signature, PublicMessage with its membership tag, and
// PrivateMessage with sender-data encryption, padding and the reuse guard.
//
// Unprotecting checks group and epoch, the membership tag or the AEADs, and
// returns the AuthenticatedContent; verifying the sender's signature needs
// the sender's leaf and is `verify_content`'s job.

#include <cstddef>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/framing.h"
#include "rfc9420/group_context.h"
#include "rfc9420/secret_tree.h"

namespace rfc9420 {

// FramedContentTBS: version, wire format, content and, for member and
// new-member-commit senders, the group context.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context);

// Signs `content` for sending as `wire_format`. A commit's confirmation tag
// is left empty for the caller to fill once the new epoch is known.
Result<AuthenticatedContent> sign_content(const CipherSuite& suite, WireFormat wire_format, FramedContent content,
                                          const GroupContext& context, ByteView signature_private_key);
Result<void> verify_content(const CipherSuite& suite, const AuthenticatedContent& content,
                            const GroupContext& context, ByteView signature_public_key);
// The same with key objects set up once.
AuthenticatedContent sign_content(const CipherSuite& suite, WireFormat wire_format, FramedContent content,
                                  const GroupContext& context, kestrane::crypto::Ed25519Signer& signer);
Result<void> verify_content(const CipherSuite& suite, const AuthenticatedContent& content,
                            const GroupContext& context, kestrane::crypto::Ed25519Verifier& verifier);

// Member senders only: external and new-member senders are refused, and so
// is application data, which travels only as a PrivateMessage.
Result<PublicMessage> protect_public_message(const CipherSuite& suite, const AuthenticatedContent& content,
                                             const GroupContext& context, ByteView membership_key);
Result<AuthenticatedContent> unprotect_public_message(const CipherSuite& suite, const PublicMessage& message,
                                                      const GroupContext& context, ByteView membership_key);

struct PrivateMessageOptions {
  // Pad the encrypted content to a multiple of this many bytes (0: none).
  std::size_t padding_block = 0;
};

// Takes the next key of the sender's ratchet (handshake for proposals and
// commits, application for application data).
Result<PrivateMessage> protect_private_message(const CipherSuite& suite, const AuthenticatedContent& content,
                                               SecretTree& secret_tree, ByteView sender_data_secret,
                                               PrivateMessageOptions options, Random random);
// The key used is deleted once the content decrypts.
Result<AuthenticatedContent> unprotect_private_message(const CipherSuite& suite, const PrivateMessageView& message,
                                                       const GroupContext& context, SecretTree& secret_tree,
                                                       ByteView sender_data_secret);
Result<AuthenticatedContent> unprotect_private_message(const CipherSuite& suite, const PrivateMessage& message,
                                                       const GroupContext& context, SecretTree& secret_tree,
                                                       ByteView sender_data_secret);

// A PrivateMessage carrying application data, opened in place: the content
// is decrypted straight into the bytes its signature covers (the labelled
// FramedContentTBS of a member sender), and the application data is left
// there, `data_size` bytes at `data_offset` of `signed_bytes`.
struct OpenedApplication {
  LeafIndex sender = 0;
  Bytes signed_bytes;  // the signature input starts at `signed_from`
  std::size_t signed_from = 0;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
  Bytes signature;

  ByteView signature_input() const { return ByteView(signed_bytes).subspan(signed_from); }
  ByteView data() const { return ByteView(signed_bytes).subspan(data_offset, data_size); }
};
// The same checks and failures as `unprotect_private_message`, for
// application content only.
Result<OpenedApplication> unprotect_private_application(const CipherSuite& suite, const PrivateMessageView& message,
                                                        const GroupContext& context, SecretTree& secret_tree,
                                                        ByteView sender_data_secret);
// The sender's signature over it, as `verify_content` checks it.
Result<void> verify_application(const OpenedApplication& opened, kestrane::crypto::Ed25519Verifier& verifier);

}  // namespace rfc9420
