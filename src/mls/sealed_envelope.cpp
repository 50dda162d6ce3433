/*
 * Writes an EncryptedMessage as one flat run of bytes and reads it back. encode lays down the
 * group id, sender id, type, epoch, timestamp and ciphertext, and decode_in_place reads them in
 * that same order, so a change to one must be made in the other. Reading goes through a cursor
 * that checks what is left before it takes anything, so truncated input gives an error. decode is
 * decode_in_place followed by a copy of the ciphertext into the message.
 */
#include "mls/sealed_envelope.h"

#include <string_view>

#include "base/utf8.h"
#include "core/group_id.h"

namespace kestrane::mls {
namespace {

// Least significant byte first: a std::uint32_t of 258 goes out as 2, 1, 0, 0.
template <class T>
void put_le(base::Bytes& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads forward through bytes it does not own. pos_ never passes data_.size(), so the subtraction
// in the size checks cannot wrap, and a failed read leaves pos_ where it was.
class EnvelopeCursor {
 public:
  explicit EnvelopeCursor(base::ByteView data) : data_(data) {}
  // width must be at most 8, or the shift would run past the 64-bit result.
  std::expected<std::uint64_t, core::SealedError> uint(std::size_t width, std::string_view what) {
    if (data_.size() - pos_ < width) {
      return std::unexpected(core::SealedError::deserialization("unexpected end of data reading " + std::string(what)));
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += width;
    return v;
  }
  std::expected<base::ByteView, core::SealedError> bytes(std::size_t n) {
    if (data_.size() - pos_ < n) {
      return std::unexpected(core::SealedError::deserialization("unexpected end of data reading bytes"));
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  base::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Bytes SealedEnvelope::encode(const EncryptedMessage& m) {
  base::Bytes out;
  // The fixed part is 29 bytes: three 4-byte lengths, one type byte and two 8-byte integers.
  out.reserve(29 + m.group_id.size() + m.sender_id.size() + m.ciphertext.size());
  put_le(out, static_cast<std::uint32_t>(m.group_id.size()));
  out.insert(out.end(), m.group_id.begin(), m.group_id.end());
  put_le(out, static_cast<std::uint32_t>(m.sender_id.size()));
  out.insert(out.end(), m.sender_id.begin(), m.sender_id.end());
  out.push_back(static_cast<std::uint8_t>(m.message_type));
  put_le(out, m.epoch);
  put_le(out, m.timestamp_ms);
  put_le(out, static_cast<std::uint32_t>(m.ciphertext.size()));
  out.insert(out.end(), m.ciphertext.begin(), m.ciphertext.end());
  return out;
}

std::expected<EncryptedMessage, core::SealedError> SealedEnvelope::decode(base::ByteView bytes) {
  base::ByteView ciphertext;
  auto m = decode_in_place(bytes, ciphertext);
  if (m) m->ciphertext.assign(ciphertext.begin(), ciphertext.end());
  return m;
}

std::expected<EncryptedMessage, core::SealedError> SealedEnvelope::decode_in_place(base::ByteView bytes,
                                                                                  base::ByteView& ciphertext) {
  using E = core::SealedError;
  EnvelopeCursor c(bytes);
  EncryptedMessage m;
  // The length is held against max before the body is read, and the body must be valid UTF-8.
  auto text = [&](std::string_view name, std::uint32_t max, std::string& out) -> std::expected<void, E> {
    auto len = c.uint(4, "u32");
    if (!len) return std::unexpected(len.error());
    if (*len > max) {
      return std::unexpected(
          E::deserialization(std::string(name) + "_len " + std::to_string(*len) + " exceeds maximum 4096"));
    }
    auto body = c.bytes(static_cast<std::size_t>(*len));
    if (!body) return std::unexpected(body.error());
    out.assign(base::as_chars(*body));
    if (auto fault = base::utf8_fault(out); !fault.empty()) {
      const std::string field = name == "group_id" ? "group_id" : "sender_id";
      return std::unexpected(E::deserialization("invalid " + field + " UTF-8: " + fault));
    }
    return {};
  };
  if (auto ok = text("group_id", kMaxIdBytes, m.group_id); !ok) return std::unexpected(ok.error());
  if (auto ok = text("sender", kMaxIdBytes, m.sender_id); !ok) return std::unexpected(ok.error());
  auto type = c.uint(1, "message_type");
  if (!type) return std::unexpected(type.error());
  // Checked before the cast, so that only tags 0 to 3 become a message type.
  if (*type > 3) return std::unexpected(E::deserialization("unknown message_type tag " + std::to_string(*type)));
  m.message_type = static_cast<MlsMessageType>(*type);
  auto epoch = c.uint(8, "u64");
  if (!epoch) return std::unexpected(epoch.error());
  auto timestamp = c.uint(8, "u64");
  if (!timestamp) return std::unexpected(timestamp.error());
  m.epoch = *epoch;
  m.timestamp_ms = *timestamp;
  auto len = c.uint(4, "u32");
  if (!len) return std::unexpected(len.error());
  if (*len > kMaxCiphertextBytes) {
    return std::unexpected(
        E::deserialization("ciphertext_len " + std::to_string(*len) + " exceeds maximum 134217728"));
  }
  auto body = c.bytes(static_cast<std::size_t>(*len));
  if (!body) return std::unexpected(body.error());
  if (auto ok = core::validate_group_id(m.group_id); !ok) return std::unexpected(ok.error());
  // Set after the last check, so the caller's view is untouched on an error. It points into
  // `bytes`, which must outlive it.
  ciphertext = *body;
  return m;
}

}  // namespace kestrane::mls
