/*
 * Turns bytes into base64 text and back, in the standard alphabet and in an unpadded URL-safe one.
 * Encoding goes through Base64Writer, which carries up to two leftover bytes from one feed to the
 * next, so parts must come in order and finish must come last. Decoding checks the whole text
 * before it builds output, so an error never follows partial bytes. The URL-safe pair translates
 * symbols and padding around the standard functions.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace kestrane::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'B' gives 1, and a byte outside the alphabet, "=" included, gives -1.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// One group of three bytes as four symbols.
char* put_group(char* o, std::uint32_t v) {
  // v must stay below 2^24, as this index is not masked. 0x4D616E splits into 19, 22, 5, 46:
  // "TWFu".
  o[0] = kAlphabet[v >> 18];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = kAlphabet[(v >> 6) & 63];
  o[3] = kAlphabet[v & 63];
  return o + 4;
}

}  // namespace

void Base64Writer::feed(ByteView in) {
  std::size_t i = 0;
  // A group begun in the part before is completed first.
  while (held_count_ > 0 && i < in.size()) {
    // Feeding 1 byte and then 4 holds one, tops up to two, completes a group with the next and
    // holds the last two.
    if (held_count_ < 2) {
      held_[held_count_++] = in[i++];
      continue;
    }
    out_ = put_group(out_, (std::uint32_t{held_[0]} << 16) | (std::uint32_t{held_[1]} << 8) | in[i++]);
    held_count_ = 0;
  }
  for (; i + 3 <= in.size(); i += 3)
    out_ = put_group(out_, (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2]);
  // At most two bytes are left, and held_ is empty if there are any, so it cannot overflow.
  for (; i < in.size(); ++i) held_[held_count_++] = in[i];
}

char* Base64Writer::finish() {
  if (held_count_ == 0) return out_;
  // held_[1] may be stale from an earlier group, so it counts only when two bytes are held.
  const std::uint32_t v = (std::uint32_t{held_[0]} << 16) | (held_count_ == 2 ? std::uint32_t{held_[1]} << 8 : 0);
  put_group(out_, v);
  out_[3] = '=';
  if (held_count_ == 1) out_[2] = '=';
  held_count_ = 0;
  out_ += 4;
  return out_;
}

std::string base64_encode(ByteView in) {
  std::string out;
  // The writer checks no bounds, so the size must be right beforehand: 4 bytes need 8 characters.
  out.resize(base64_length(in.size()));
  Base64Writer w(out.data());
  w.feed(in);
  w.finish();
  return out;
}

std::string Base64Error::display() const {
  switch (kind_) {
    case Kind::InvalidSymbol: return fmt::format("Invalid symbol {}, offset {}.", byte_, number_);
    case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", byte_, number_);
    case Kind::InvalidPadding: return "Invalid padding";
    case Kind::InvalidLength: return fmt::format("Invalid input length: {}", number_);
  }
  return "Invalid padding";
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // Symbols run up to the first "="; only "=" may follow it.
  std::size_t data_len = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      data_len = i;
      break;
    }
    if (kTable[byte(i)] < 0) return std::unexpected(Base64Error::invalid_symbol(byte(i), i));
  }
  // The error names the first "=", not the symbol after it: "TQ=A" reports byte 61 at offset 2.
  for (std::size_t i = data_len; i < text.size(); ++i)
    if (text[i] != '=') return std::unexpected(Base64Error::invalid_symbol(byte(data_len), data_len));

  std::size_t tail = data_len % 4;
  // A lone symbol carries six bits, too few for a byte.
  if (tail == 1) return std::unexpected(Base64Error::invalid_length(data_len));
  std::size_t padding = text.size() - data_len;
  static constexpr std::size_t kPaddingFor[] = {0, 0, 2, 1};
  if (padding != kPaddingFor[tail]) return std::unexpected(Base64Error::invalid_padding());
  if (tail != 0) {
    std::size_t last = data_len - 1;
    // Two symbols hold 12 bits for one byte, three hold 18 for two. "TR==" is refused because R is
    // 17 and 17 & 0x0F is 1; otherwise it would decode like "TQ==".
    int unused_mask = tail == 2 ? 0x0F : 0x03;
    if (kTable[byte(last)] & unused_mask) return std::unexpected(Base64Error::invalid_last_symbol(byte(last), last));
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t v = (std::uint32_t(kTable[byte(i)]) << 18) | (std::uint32_t(kTable[byte(i + 1)]) << 12) |
                      (std::uint32_t(kTable[byte(i + 2)]) << 6) | std::uint32_t(kTable[byte(i + 3)]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (tail >= 2) {
    std::uint32_t v = (std::uint32_t(kTable[byte(i)]) << 18) | (std::uint32_t(kTable[byte(i + 1)]) << 12);
    if (tail == 3) v |= std::uint32_t(kTable[byte(i + 2)]) << 6;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

std::string base64url_encode_nopad(ByteView bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::expected<Bytes, Base64Error> base64url_decode_nopad(std::string_view text) {
  std::string standard(text);
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    // Refused before translation: "TQ==" would otherwise pass the standard decoder, and "+" could
    // no longer be told from a translated "-".
    if (c == '=') return std::unexpected(Base64Error::invalid_padding());
    if (c == '+' || c == '/') return std::unexpected(Base64Error::invalid_symbol(static_cast<std::uint8_t>(c), i));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const std::size_t tail = standard.size() % 4;
  if (tail == 1) return std::unexpected(Base64Error::invalid_length(standard.size()));
  if (tail != 0) standard.append(4 - tail, '=');
  auto decoded = base64_decode(standard);
  // The decoder saw translated symbols, so the error is rebuilt from the caller's text: "A_"
  // reports "_", not "/".
  if (!decoded && decoded.error().kind() == Base64Error::Kind::InvalidLastSymbol) {
    const std::size_t last = text.size() - 1;
    return std::unexpected(Base64Error::invalid_last_symbol(static_cast<std::uint8_t>(text[last]), last));
  }
  return decoded;
}

}  // namespace kestrane::base
