/*
 * Reads an encrypted message from JSON text, or from base64 of a sealed envelope or of that JSON,
 * and writes the JSON form. The text reader goes by the first character, and on decoded bytes it
 * tries the sealed envelope before JSON; a second entry starts from bytes already decoded. Both
 * entries leave a sealed ciphertext where it lies, and ciphertext() finds it again.
 * decode_encrypted_payload builds on the text reader and copies the ciphertext out, so its message
 * stands alone.
 */
#include "session/encrypted_payload.h"

#include "base/base64.h"
#include "base/json_record.h"
#include "core/group_id.h"
#include "core/mls_message_type.h"
#include "mls/sealed_envelope.h"

namespace kestrane::session {
namespace {

// The switch in read_encrypted_message_json goes by position in this table, group_id at 0 through
// timestamp_ms at 5, so a field moved or inserted here must move its case as well.
constexpr base::json::Field kFields[] = {{"group_id"},  {"message_type"}, {"epoch"},
                                         {"ciphertext"}, {"sender_id"},    {"timestamp_ms"}};
constexpr base::json::RecordLayout kLayout{"struct EncryptedMessage", kFields};

}  // namespace

base::json::Result<mls::EncryptedMessage> read_encrypted_message_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) -> base::json::Result<mls::EncryptedMessage> {
    std::optional<std::string> group_id, sender_id;
    std::optional<core::MlsMessageType> type;
    std::optional<std::uint64_t> epoch, timestamp;
    std::optional<base::Bytes> ciphertext;
    auto done = base::json::read_record(r, kLayout, [&](std::size_t i) -> base::json::Result<void> {
      switch (i) {
        case 0: {
          auto id = base::json::read_required(r, group_id);
          if (!id) return id;
          // Checked only once the read has succeeded, since it dereferences group_id. The failure
          // is recast as a JSON error, so callers see one error type for bad text and a bad id
          // alike.
          if (auto ok = core::validate_group_id(*group_id); !ok) {
            return std::unexpected(base::json::Error::custom(ok.error().display()));
          }
          return {};
        }
        case 1: return base::json::read_required(r, type);
        case 2: return base::json::read_required(r, epoch);
        case 3: return base::json::read_required(r, ciphertext);
        case 4: return base::json::read_required(r, sender_id);
        default: return base::json::read_required(r, timestamp);
      }
    });
    // The dereferences below rest on this check: no field in the table is marked Defaulted, so a
    // record that lacks one must already have failed here.
    if (!done) return std::unexpected(done.error());
    return mls::EncryptedMessage{std::move(*group_id), *type,   *epoch, std::move(*ciphertext),
                                 std::move(*sender_id), *timestamp};
  });
}

std::string write_encrypted_message_json(const mls::EncryptedMessage& m) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  base::json::write_member(w, "group_id", m.group_id);
  base::json::write_member(w, "message_type", m.message_type);
  base::json::write_member(w, "epoch", m.epoch);
  base::json::write_member(w, "ciphertext", m.ciphertext);
  base::json::write_member(w, "sender_id", m.sender_id);
  base::json::write_member(w, "timestamp_ms", m.timestamp_ms);
  w.end_object();
  return out;
}

base::ByteView ReceivedPayload::ciphertext() const {
  // Asked before `sealed`, which is empty for lent bytes too: the other way round, a lent
  // ciphertext would come back as the envelope's empty one.
  if (lent) return *lent;
  if (sealed.empty()) return envelope.ciphertext;
  // Built anew from the offset on each call, so the view points into this object's own buffer even
  // after the payload was copied or moved.
  return base::ByteView(sealed).subspan(ciphertext_at, ciphertext_size);
}

std::optional<ReceivedPayload> read_encrypted_payload(std::string_view payload) {
  // No base64 text can start with a brace, so this one character settles the form. JSON in its
  // array form does not pass here and is read only from inside base64.
  if (!payload.empty() && payload.front() == '{') {
    auto read = read_encrypted_message_json(payload);
    if (!read) return std::nullopt;
    return ReceivedPayload{std::move(*read), {}, 0, 0, std::nullopt};
  }
  if (payload.size() > kMaxEncodedPayloadBytes) return std::nullopt;
  auto bytes = base::base64_decode(payload);
  if (!bytes) return std::nullopt;
  base::ByteView ciphertext;
  // The ciphertext comes back as a view into the decoded bytes, so its offset is worked out before
  // that buffer is moved into the result.
  if (auto sealed = mls::SealedEnvelope::decode_in_place(*bytes, ciphertext)) {
    // The envelope's header is never empty, so neither is `sealed`.
    const auto at = static_cast<std::size_t>(ciphertext.data() - bytes->data());
    return ReceivedPayload{std::move(*sealed), std::move(*bytes), at, ciphertext.size(), std::nullopt};
  }
  if (bytes->empty()) return std::nullopt;
  auto read = read_encrypted_message_json(base::as_chars(*bytes));
  if (!read) return std::nullopt;
  return ReceivedPayload{std::move(*read), {}, 0, 0, std::nullopt};
}

// Padded base64 takes 4 characters for every 3 bytes begun, so the limit of 1,048,576 characters
// admits 786,432 bytes; one byte more would stand for 1,048,580 characters and is refused.
std::optional<ReceivedPayload> read_decoded_payload(base::ByteView bytes) {
  // The text it stands for is refused by its length as the text would be.
  if ((bytes.size() + 2) / 3 * 4 > kMaxEncodedPayloadBytes) return std::nullopt;
  base::ByteView ciphertext;
  if (auto sealed = mls::SealedEnvelope::decode_in_place(bytes, ciphertext)) {
    // `sealed` stays empty and the view goes into `lent`, so nothing is copied. The JSON path
    // below leaves `lent` unset, as its message owns the ciphertext it read.
    ReceivedPayload out{std::move(*sealed), {}, 0, 0, ciphertext};
    return out;
  }
  if (bytes.empty()) return std::nullopt;
  auto read = read_encrypted_message_json(base::as_chars(bytes));
  if (!read) return std::nullopt;
  return ReceivedPayload{std::move(*read), {}, 0, 0, std::nullopt};
}

std::optional<mls::EncryptedMessage> decode_encrypted_payload(std::string_view payload) {
  auto read = read_encrypted_payload(payload);
  if (!read) return std::nullopt;
  const base::ByteView ciphertext = read->ciphertext();
  // In the JSON form the view already points into envelope.ciphertext, and assigning a vector from
  // its own elements is undefined, hence the test. `lent` needs no case, as read_encrypted_payload
  // does not set it.
  if (!read->sealed.empty()) read->envelope.ciphertext.assign(ciphertext.begin(), ciphertext.end());
  return std::move(read->envelope);
}

}  // namespace kestrane::session
