/*
 * Translates a Message to and from a compact binary frame: a marker byte, the fields in one fixed
 * order without names, then a counted list of numbered parts. Encoding writes the embedded records
 * as JSON text and moves a long base64 ending of the content into a part as raw bytes, a quarter
 * smaller. Decoding has two stages: BodyReader walks the frame into a WireMessageV1, whose views
 * still point into that frame, and then the tail is put back, the records are parsed and the
 * identifiers checked. Both directions must keep the same field order.
 */
#include "core/wire.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "base/varint.h"

namespace kestrane::core {
namespace {

constexpr std::size_t kMinCompactTail = 64;
// Up-front reservation for lists and byte strings never exceeds this.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

constexpr std::string_view kDecodePrefix = "wire v1 decode: ";
constexpr std::string_view kEndOfBuffer = "Hit the end of buffer, expected more data";
constexpr std::string_view kBadVarint = "Found a varint that didn't terminate. Is the usize too big for this platform?";
constexpr std::string_view kBadBool = "Found a bool that wasn't 0 or 1";
constexpr std::string_view kBadOption = "Found an Option discriminant that wasn't 0 or 1";
constexpr std::string_view kBadUtf8 = "Tried to parse invalid utf-8";

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Where the canonical base64 tail of `content` starts and its decoded bytes,
// when it is long enough to be sent raw.
struct Compaction {
  std::size_t start;
  base::Bytes tail;
};

// Finds the run of base64 symbols that ends the content, with up to two '=' signs, and cuts it to
// a multiple of four characters. Returns nothing when the tail is too short, doesn't decode or
// doesn't encode back to the same text; the caller then sends the content whole.
std::optional<Compaction> compact_content(std::string_view content) {
  const std::size_t len = content.size();
  // Also keeps the look at the last two characters below within bounds.
  if (len < kMinCompactTail) return std::nullopt;
  std::size_t t = len;
  if (content[len - 1] == '=') {
    t = len - 1;
    if (content[len - 2] == '=') t = len - 2;
  }
  while (t > 0 && is_base64_symbol(content[t - 1])) --t;
  // Base64 decodes in groups of four, so odd symbols at the front stay as text. For "hi " followed
  // by 70 letters, len is 73, t stops at 3 and start is 3 + 70 % 4 = 5, which leaves a tail of 68
  // characters that decodes to 51 bytes.
  const std::size_t start = t + (len - t) % 4;
  if (len - start < kMinCompactTail) return std::nullopt;
  std::string_view tail = content.substr(start);
  auto decoded = base::base64_decode(tail);
  if (!decoded) return std::nullopt;
  // The strict decoder admits only canonical text; the check keeps the
  // reader's rebuild exact whatever the decoder does.
  if (base::base64_encode(*decoded) != tail) return std::nullopt;
  return Compaction{start, std::move(*decoded)};
}

void put_text(base::Bytes& out, std::string_view s) {
  base::write_uvarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void put_bytes(base::Bytes& out, base::ByteView b) {
  base::write_uvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// A presence byte, 1 or 0, then the length-prefixed text if there is one. The reader pairs it with
// presence() and run(), so an absent record costs a single byte.
void put_optional_text_bytes(base::Bytes& out, const std::optional<std::string>& s) {
  if (!s) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  put_text(out, *s);
}

// Reads the body; every failure is one of the fixed descriptions.
class BodyReader {
 public:
  explicit BodyReader(base::ByteView in, std::size_t pos) : in_(in), pos_(pos) {}

  using Fail = std::string_view;
  template <class T>
  using R = std::expected<T, Fail>;

  // Relies on pos_ never passing the end, as the unsigned subtraction would wrap to a huge number.
  // That is why byte, uuid and run compare before they advance.
  std::size_t remaining() const { return in_.size() - pos_; }

  R<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return std::unexpected(kEndOfBuffer);
    return in_[pos_++];
  }
  R<std::uint64_t> varint(unsigned bits = 64) {
    auto v = base::read_uvarint(in_, pos_, bits);
    if (!v) return std::unexpected(v.error() == base::VarintError::EndOfInput ? kEndOfBuffer : kBadVarint);
    return *v;
  }
  R<bool> boolean() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(kBadBool);
    return *b == 1;
  }
  R<bool> presence() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(kBadOption);
    return *b == 1;
  }
  R<base::Uuid> uuid() {
    if (remaining() < 16) return std::unexpected(kEndOfBuffer);
    base::Uuid::Bytes16 b;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), 16, b.begin());
    pos_ += 16;
    return base::Uuid(b);
  }
  // A length-prefixed run, checked against what remains before anything is copied.
  R<base::ByteView> run() {
    auto n = varint();
    if (!n) return std::unexpected(n.error());
    // Compared as 64 bits before the cast below, so a huge length is refused instead of being cut
    // to a small one where size_t is narrower.
    if (*n > remaining()) return std::unexpected(kEndOfBuffer);
    base::ByteView v = in_.subspan(pos_, static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return v;
  }
  R<std::string> text() {
    auto v = run();
    if (!v) return std::unexpected(v.error());
    std::string_view s = base::as_chars(*v);
    if (!base::is_valid_utf8(s)) return std::unexpected(kBadUtf8);
    return std::string(s);
  }
  R<base::Bytes> bytes() {
    auto v = run();
    if (!v) return std::unexpected(v.error());
    return base::Bytes(v->begin(), v->end());
  }
  // A list count; the reservation it justifies, bounded by the input and 1 MiB.
  R<std::uint64_t> count() { return varint(); }
  template <class T>
  std::size_t reservation(std::uint64_t count) const {
    // Every list entry takes at least two bytes, so a count above the bytes left can't be met;
    // nothing is reserved and the read loop fails by itself. Other counts are still capped,
    // because an entry in memory can be far larger than in the frame.
    if (count > remaining()) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveBytes / sizeof(T)));
  }

 private:
  base::ByteView in_;
  std::size_t pos_;
};

struct Part {
  std::uint16_t kind;
  base::ByteView data;
};

// The fields as read, before the embedded records and identifiers are checked.
struct WireMessageV1 {
  base::Uuid id;
  std::string sender, recipient, app_id;
  std::uint8_t priority = 0, ttl = 0, hop_count = 0, content_type = 0;
  std::int64_t timestamp = 0;
  std::uint64_t lamport_clock = 0;
  std::string content;
  std::optional<base::Bytes> binary_content;
  // A view into the frame, like forwarded_from and the data of each part, so this struct mustn't
  // outlive the frame's buffer. The strings and binary_content are copies.
  std::optional<base::ByteView> media_metadata;
  std::vector<std::pair<std::string, std::string>> metadata;
  bool requires_ack = true;
  std::optional<base::Uuid> reply_to_msg;
  std::optional<base::ByteView> forwarded_from;
  std::vector<Part> parts;
};

// Stores the value of a read, or leaves the calling function with its error. The do-while makes it
// a single statement, which the unbraced ifs in read_body need.
#define KESTRANE_WIRE_READ(target, expr) \
  do {                                   \
    auto v_ = (expr);                    \
    if (!v_) return std::unexpected(v_.error()); \
    target = std::move(*v_);             \
  } while (false)

std::expected<WireMessageV1, std::string_view> read_body(BodyReader& in) {
  WireMessageV1 w;
  KESTRANE_WIRE_READ(w.id, in.uuid());
  KESTRANE_WIRE_READ(w.sender, in.text());
  KESTRANE_WIRE_READ(w.recipient, in.text());
  KESTRANE_WIRE_READ(w.app_id, in.text());
  KESTRANE_WIRE_READ(w.priority, in.byte());
  KESTRANE_WIRE_READ(w.ttl, in.byte());
  KESTRANE_WIRE_READ(w.hop_count, in.byte());
  // The timestamp travels zigzag-coded, which keeps small negative numbers short: 0, -1, 1 and -2
  // are sent as 0, 1, 2 and 3.
  std::uint64_t zz;
  KESTRANE_WIRE_READ(zz, in.varint());
  w.timestamp = base::zigzag_decode(zz);
  KESTRANE_WIRE_READ(w.lamport_clock, in.varint());
  KESTRANE_WIRE_READ(w.content_type, in.byte());
  KESTRANE_WIRE_READ(w.content, in.text());
  bool present;
  KESTRANE_WIRE_READ(present, in.presence());
  if (present) KESTRANE_WIRE_READ(w.binary_content, in.bytes());
  KESTRANE_WIRE_READ(present, in.presence());
  if (present) KESTRANE_WIRE_READ(w.media_metadata, in.run());
  std::uint64_t n;
  KESTRANE_WIRE_READ(n, in.count());
  w.metadata.reserve(in.reservation<std::pair<std::string, std::string>>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key, value;
    KESTRANE_WIRE_READ(key, in.text());
    KESTRANE_WIRE_READ(value, in.text());
    w.metadata.emplace_back(std::move(key), std::move(value));
  }
  KESTRANE_WIRE_READ(w.requires_ack, in.boolean());
  KESTRANE_WIRE_READ(present, in.presence());
  if (present) KESTRANE_WIRE_READ(w.reply_to_msg, in.uuid());
  KESTRANE_WIRE_READ(present, in.presence());
  if (present) KESTRANE_WIRE_READ(w.forwarded_from, in.run());
  KESTRANE_WIRE_READ(n, in.count());
  w.parts.reserve(in.reservation<Part>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    Part p;
    std::uint64_t kind;
    // Limited to 16 bits, so the cast on the next line loses nothing. A part of an unknown kind is
    // still read in full, which keeps the reader in step, and is then ignored because
    // decode_wire_v1 asks for two kinds only.
    KESTRANE_WIRE_READ(kind, in.varint(16));
    p.kind = static_cast<std::uint16_t>(kind);
    KESTRANE_WIRE_READ(p.data, in.run());
    w.parts.push_back(p);
  }
  return w;
}

#undef KESTRANE_WIRE_READ

// The first part of a kind wins and later ones are ignored. The pointer goes into w.parts, so it
// holds only while that vector is unchanged.
const Part* first_part(const WireMessageV1& w, std::uint16_t kind) {
  for (const auto& p : w.parts)
    if (p.kind == kind) return &p;
  return nullptr;
}

// An embedded record: one JSON text, white space after it allowed.
template <class T>
std::expected<T, CoreError> read_embedded(base::ByteView json, std::string_view what) {
  auto v = T::from_json(base::as_chars(json));
  if (!v) return std::unexpected(CoreError::deserialization(fmt::format("{}: {}", what, v.error().display())));
  return std::move(*v);
}

CoreError decode_error(std::string_view description) {
  return CoreError::deserialization(fmt::format("{}{}", kDecodePrefix, description));
}

}  // namespace

namespace {

// The frame of `m` with `content` as its content.
base::Bytes encode_wire_v1_with(const Message& m, std::string_view content) {
  std::optional<std::string> media_json, forward_json, reply_json;
  if (m.media_metadata) media_json = m.media_metadata->to_json();
  if (m.forwarded_from) forward_json = m.forwarded_from->to_json();
  if (m.reply_context) reply_json = m.reply_context->to_json();
  auto compaction = compact_content(content);

  // One allocation: every length prefix takes at most 10 bytes.
  std::size_t capacity = 1 + 16 + 16 + 8 * 10 + m.sender.as_str().size() + m.recipient.as_str().size() +
                         m.app_id.as_str().size() + content.size() +
                         (m.binary_content ? m.binary_content->size() + 10 : 0) +
                         (media_json ? media_json->size() + 10 : 0) + (forward_json ? forward_json->size() + 10 : 0) +
                         (reply_json ? reply_json->size() + 13 : 0) + 13;
  for (const auto& [k, v] : m.metadata) capacity += k.size() + v.size() + 20;
  base::Bytes out;
  out.reserve(capacity);

  out.push_back(kWireV1Marker);
  out.insert(out.end(), m.id.bytes().begin(), m.id.bytes().end());
  put_text(out, m.sender.as_str());
  put_text(out, m.recipient.as_str());
  put_text(out, m.app_id.as_str());
  out.push_back(static_cast<std::uint8_t>(m.priority));
  out.push_back(m.ttl);
  out.push_back(m.hop_count);
  base::write_svarint(out, m.timestamp);
  base::write_uvarint(out, m.lamport_clock);
  out.push_back(static_cast<std::uint8_t>(m.content_type));
  // With a raw tail, just the text before it goes here: the first 5 characters in the 73-character
  // example of compact_content. The reader adds the rest from the part.
  put_text(out, compaction ? content.substr(0, compaction->start) : content);
  if (m.binary_content) {
    out.push_back(1);
    put_bytes(out, *m.binary_content);
  } else {
    out.push_back(0);
  }
  put_optional_text_bytes(out, media_json);
  // std::map iterates in ascending byte order of keys, as the frame requires.
  base::write_uvarint(out, m.metadata.size());
  for (const auto& [k, v] : m.metadata) {
    put_text(out, k);
    put_text(out, v);
  }
  out.push_back(m.requires_ack ? 1 : 0);
  if (m.reply_to_msg) {
    out.push_back(1);
    out.insert(out.end(), m.reply_to_msg->bytes().begin(), m.reply_to_msg->bytes().end());
  } else {
    out.push_back(0);
  }
  put_optional_text_bytes(out, forward_json);
  // The count has to match the parts written below, as the reader takes exactly that many. An
  // absent part isn't listed and needs no presence byte.
  base::write_uvarint(out, (compaction ? 1 : 0) + (reply_json ? 1 : 0));
  if (compaction) {
    base::write_uvarint(out, kWirePartContentTail);
    put_bytes(out, compaction->tail);
  }
  if (reply_json) {
    base::write_uvarint(out, kWirePartReplyContext);
    put_text(out, *reply_json);
  }
  return out;
}

}  // namespace

std::expected<base::Bytes, CoreError> encode_wire_v1(const Message& m) {
  // Content kept as its sealed bytes is written as the text it stands for, so frames do not change.
  if (m.sealed_bytes) return encode_wire_v1_with(m, m.content + base::base64_encode(*m.sealed_bytes));
  return encode_wire_v1_with(m, m.content);
}

std::expected<Message, CoreError> decode_wire_v1(base::ByteView frame, std::string_view sealed_marker) {
  if (frame.empty()) return std::unexpected(CoreError::deserialization("not a wire v1 frame: empty input"));
  if (frame[0] != kWireV1Marker)
    return std::unexpected(
        CoreError::deserialization(fmt::format("not a wire v1 frame: unexpected leading byte 0x{:02X}", frame[0])));

  BodyReader in(frame, 1);
  auto body = read_body(in);
  if (!body) return std::unexpected(decode_error(body.error()));
  WireMessageV1& w = *body;

  std::string content = std::move(w.content);
  std::optional<base::Bytes> sealed;
  // Content that equals a non-empty sealed_marker keeps its tail, if that has data, as raw bytes,
  // and encode_wire_v1 later adds their base64 form back. Otherwise the tail becomes text at the
  // end of the content, undoing the split made by compact_content.
  if (const Part* tail = first_part(w, kWirePartContentTail)) {
    if (!sealed_marker.empty() && content == sealed_marker && !tail->data.empty())
      sealed.emplace(tail->data.begin(), tail->data.end());
    else
      content += base::base64_encode(tail->data);
  }

  // Parsed only once the whole body has been read. An error from an embedded record starts with
  // its name, such as "media_metadata: ", and lacks the prefix that decode_error puts on body
  // errors.
  std::optional<MediaMetadata> media;
  if (w.media_metadata) {
    auto v = read_embedded<MediaMetadata>(*w.media_metadata, "media_metadata");
    if (!v) return std::unexpected(v.error());
    media = std::move(*v);
  }
  std::optional<ForwardInfo> forwarded;
  if (w.forwarded_from) {
    auto v = read_embedded<ForwardInfo>(*w.forwarded_from, "forwarded_from");
    if (!v) return std::unexpected(v.error());
    forwarded = std::move(*v);
  }
  std::optional<ReplyContext> reply;
  if (const Part* quote = first_part(w, kWirePartReplyContext)) {
    auto v = read_embedded<ReplyContext>(quote->data, "reply_context");
    if (!v) return std::unexpected(v.error());
    reply = std::move(*v);
  }

  auto sender = UserId::create(std::move(w.sender));
  if (!sender) return std::unexpected(sender.error());
  auto recipient = UserId::create(std::move(w.recipient));
  if (!recipient) return std::unexpected(recipient.error());
  auto app_id = AppId::create(std::move(w.app_id));
  if (!app_id) return std::unexpected(app_id.error());

  std::map<std::string, std::string> metadata;
  // The last value of a repeated key wins: k=1 followed by k=2 leaves k=2. The map also sorts the
  // keys, so a message encoded again has them in order, however they arrived.
  for (auto& [k, v] : w.metadata) metadata.insert_or_assign(std::move(k), std::move(v));

  // A clock above INT64_MAX is lowered to it, not refused, so the result fits a signed 64-bit
  // integer. The last member holds a value only when the sealed marker matched.
  return Message{w.id,
                 std::move(*sender),
                 std::move(*recipient),
                 std::move(*app_id),
                 message_priority_from_value(w.priority),
                 w.ttl,
                 w.hop_count,
                 w.timestamp,
                 std::min(w.lamport_clock, static_cast<std::uint64_t>(INT64_MAX)),
                 content_type_from_value(w.content_type),
                 std::move(content),
                 std::move(w.binary_content),
                 std::move(media),
                 std::move(metadata),
                 w.requires_ack,
                 w.reply_to_msg,
                 std::move(forwarded),
                 std::move(reply),
                 std::nullopt,
                 false,
                 std::move(sealed)};
}

}  // namespace kestrane::core
