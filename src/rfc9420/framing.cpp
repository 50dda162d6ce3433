/*
 * Turns the framing structures into TLS wire bytes and back. Each encoder and its decoder visit
 * the fields in the same order, and outer structures hand over to the inner ones they hold.
 * Optional fields carry no presence flag: the content type and sender type read earlier decide
 * whether a tag follows, so the content must be decoded before its tags. Decoders report errors
 * through the reader and still return a partly filled value, which means nothing until the caller
 * has checked `r.ok()`.
 */
#include "rfc9420/framing.h"

namespace rfc9420 {

// After a failure the result is Application merely to return some valid enumerator; `r.ok()` alone
// tells it from a real one.
ContentType read_content_type(TlsReader& r) {
  const std::uint8_t type = r.u8();
  if (r.ok() && (type < 1 || type > 3)) r.fail("unknown content type " + std::to_string(type));
  return r.ok() ? static_cast<ContentType>(type) : ContentType::Application;
}

void Sender::encode(TlsWriter& w) const {
  w.u8(static_cast<std::uint8_t>(sender_type));
  // The other two sender types have no index on the wire, so they take one byte where these take
  // five.
  if (sender_type == SenderType::Member || sender_type == SenderType::External) w.u32(index);
}

Sender Sender::decode(TlsReader& r) {
  Sender s;
  const std::uint8_t type = r.u8();
  if (r.ok() && (type < 1 || type > 4)) r.fail("unknown sender type " + std::to_string(type));
  if (!r.ok()) return s;
  s.sender_type = static_cast<SenderType>(type);
  if (s.sender_type == SenderType::Member || s.sender_type == SenderType::External) s.index = r.u32();
  return s;
}

void FramedContent::encode(TlsWriter& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  // The type byte is the variant's index plus one, giving 1, 2 and 3 for data, proposal and
  // commit. Reordering the alternatives would change the wire format.
  w.u8(static_cast<std::uint8_t>(content_type()));
  encode_body(w);
}

// Writes no content type, so whoever reads the body back must pass the type to `decode_body`.
void FramedContent::encode_body(TlsWriter& w) const {
  if (const auto* data = std::get_if<Bytes>(&content)) {
    w.opaque(*data);
  } else if (const auto* proposal = std::get_if<Proposal>(&content)) {
    proposal->encode(w);
  } else {
    std::get<Commit>(content).encode(w);
  }
}

std::variant<Bytes, Proposal, Commit> FramedContent::decode_body(TlsReader& r, ContentType type) {
  switch (type) {
    case ContentType::Proposal: return Proposal::decode(r);
    case ContentType::Commit: return Commit::decode(r);
    case ContentType::Application: break;
  }
  return r.opaque();
}

FramedContent FramedContent::decode(TlsReader& r) {
  FramedContent c;
  c.group_id = r.opaque();
  c.epoch = r.u64();
  c.sender = Sender::decode(r);
  c.authenticated_data = r.opaque();
  const ContentType type = read_content_type(r);
  // Without this check a rejected type, reported as Application, would be read as application
  // data.
  if (r.ok()) c.content = decode_body(r, type);
  return c;
}

void FramedContentAuthData::encode(TlsWriter& w, ContentType type) const {
  w.opaque(signature);
  // A commit has this field even when the tag is unset: it is then written with zero length to
  // keep the layout readable. It decodes as a present but empty tag, not as an absent one.
  if (type == ContentType::Commit) w.opaque(confirmation_tag ? ByteView(*confirmation_tag) : ByteView{});
}

FramedContentAuthData FramedContentAuthData::decode(TlsReader& r, ContentType type) {
  FramedContentAuthData a;
  a.signature = r.opaque();
  if (type == ContentType::Commit) a.confirmation_tag = r.opaque();
  return a;
}

void AuthenticatedContent::encode(TlsWriter& w) const {
  w.u16(static_cast<std::uint16_t>(wire_format));
  content.encode(w);
  auth.encode(w, content.content_type());
}

AuthenticatedContent AuthenticatedContent::decode(TlsReader& r) {
  AuthenticatedContent a;
  const std::uint16_t wire = r.u16();
  // Only PublicMessage (1) and PrivateMessage (2) carry framed content.
  if (r.ok() && wire != 1 && wire != 2) r.fail("authenticated content with wire format " + std::to_string(wire));
  a.wire_format = static_cast<WireFormat>(wire);
  a.content = FramedContent::decode(r);
  a.auth = FramedContentAuthData::decode(r, a.content.content_type());
  return a;
}

void PublicMessage::encode(TlsWriter& w) const {
  content.encode(w);
  auth.encode(w, content.content_type());
  if (content.sender.sender_type == SenderType::Member) {
    w.opaque(membership_tag ? ByteView(*membership_tag) : ByteView{});
  }
}

PublicMessage PublicMessage::decode(TlsReader& r) {
  PublicMessage m;
  m.content = FramedContent::decode(r);
  m.auth = FramedContentAuthData::decode(r, m.content.content_type());
  if (m.content.sender.sender_type == SenderType::Member) m.membership_tag = r.opaque();
  return m;
}

void PrivateMessage::encode(TlsWriter& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(content_type));
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}

// Parses through the view so that the layout is written down once, then copies every field so that
// the result no longer depends on the reader's input.
PrivateMessage PrivateMessage::decode(TlsReader& r) {
  const PrivateMessageView v = PrivateMessageView::decode(r);
  PrivateMessage m;
  m.group_id.assign(v.group_id.begin(), v.group_id.end());
  m.epoch = v.epoch;
  m.content_type = v.content_type;
  m.authenticated_data.assign(v.authenticated_data.begin(), v.authenticated_data.end());
  m.encrypted_sender_data.assign(v.encrypted_sender_data.begin(), v.encrypted_sender_data.end());
  m.ciphertext.assign(v.ciphertext.begin(), v.ciphertext.end());
  return m;
}

// The view borrows from `m`, which must outlive it.
PrivateMessageView PrivateMessageView::of(const PrivateMessage& m) {
  return {m.group_id, m.epoch, m.content_type, m.authenticated_data, m.encrypted_sender_data, m.ciphertext};
}

PrivateMessageView PrivateMessageView::decode(TlsReader& r) {
  PrivateMessageView m;
  m.group_id = r.opaque_view();
  m.epoch = r.u64();
  m.content_type = read_content_type(r);
  m.authenticated_data = r.opaque_view();
  m.encrypted_sender_data = r.opaque_view();
  m.ciphertext = r.opaque_view();
  return m;
}

std::optional<PrivateMessageView> private_message_in(ByteView message) {
  TlsReader r(message);
  const std::uint16_t version = r.u16();
  const std::uint16_t wire = r.u16();
  if (!r.ok() || version != kMls10 || wire != static_cast<std::uint16_t>(WireFormat::PrivateMessage)) {
    return std::nullopt;
  }
  PrivateMessageView m = PrivateMessageView::decode(r);
  // Leftover bytes are refused too: the input must be exactly one message.
  if (!r.ok() || !r.empty()) return std::nullopt;
  return m;
}

void SenderData::encode(TlsWriter& w) const {
  w.u32(leaf_index);
  w.u32(generation);
  w.raw(reuse_guard);
}

SenderData SenderData::decode(TlsReader& r) {
  SenderData s;
  s.leaf_index = r.u32();
  s.generation = r.u32();
  // The guard has a fixed size and no length prefix, so the whole structure is 4 + 4 + 4 = 12
  // bytes.
  for (auto& b : s.reuse_guard) b = r.u8();
  return s;
}

void MlsMessage::encode(TlsWriter& w) const {
  w.u16(version);
  w.u16(static_cast<std::uint16_t>(wire_format()));
  // The body's index plus one is the wire format just written, so the variant's order must match
  // the cases 1 to 5 in `decode`.
  std::visit([&](const auto& m) { m.encode(w); }, body);
}

MlsMessage MlsMessage::decode(TlsReader& r) {
  MlsMessage m;
  m.version = r.u16();
  if (r.ok() && m.version != kMls10) r.fail("unsupported protocol version " + std::to_string(m.version));
  const std::uint16_t wire = r.u16();
  // Covers a bad version as well as short input; the body then stays a default PublicMessage.
  if (!r.ok()) return m;
  switch (wire) {
    case 1: m.body = PublicMessage::decode(r); break;
    case 2: m.body = PrivateMessage::decode(r); break;
    case 3: m.body = Welcome::decode(r); break;
    case 4: m.body = GroupInfo::decode(r); break;
    case 5: m.body = KeyPackage::decode(r); break;
    default: r.fail("unknown wire format " + std::to_string(wire));
  }
  return m;
}

}  // namespace rfc9420
