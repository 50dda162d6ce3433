/*
 * Encodes and checks checksummed bech32 text, and regroups bits between bytes and 5-bit symbols.
 * Encoding and decoding share one checksum routine: the encoder picks six symbols that bring the
 * residue to the variant's constant, and the decoder recomputes the residue and reads the variant
 * from it. Neither one regroups bits itself, so a caller holding bytes runs convert_bits before
 * encoding and after decoding.
 */
#include "base/bech32.h"

namespace kestrane::base {

int bech32_char_value(char c) {
  auto pos = kBech32Charset.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

namespace {

// Advances the 30-bit checksum state by one 5-bit value: the five bits shifted out at the top
// choose which generator words are folded back in.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t v) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ v;
  for (int i = 0; i < 5; ++i)
    if ((top >> i) & 1) chk ^= kGen[i];
  return chk;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::uint32_t bech32_polymod(std::string_view hrp, std::span<const std::uint8_t> values) {
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  for (std::uint8_t v : values) chk = polymod_step(chk, v);
  return chk;
}

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> values5, Bech32Variant variant) {
  std::vector<std::uint8_t> all(values5.begin(), values5.end());
  // Six zeros hold the checksum's place, so the XOR below yields the very symbols that, put there
  // instead, leave the constant as residue.
  all.resize(all.size() + 6, 0);
  std::uint32_t mod = bech32_polymod(hrp, all) ^ (variant == Bech32Variant::Bech32m ? kBech32mConst : kBech32Const);
  std::string out(hrp);
  out += '1';
  for (std::uint8_t v : values5) out += kBech32Charset[v & 31];
  for (int i = 0; i < 6; ++i) out += kBech32Charset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::optional<Bech32Decoded> bech32_decode(std::string_view text, std::size_t max_length) {
  if (text.size() > max_length) return std::nullopt;
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return std::nullopt;
  // The last '1' separates, since the data alphabet has none while the hrp may contain it.
  auto sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep > 83 || text.size() - sep - 1 < 6) return std::nullopt;
  Bech32Decoded out;
  for (std::size_t i = 0; i < sep; ++i) out.hrp += lower(text[i]);
  std::vector<std::uint8_t> values;
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    int v = bech32_char_value(lower(text[i]));
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(v));
  }
  std::uint32_t residue = bech32_polymod(out.hrp, values);
  if (residue == kBech32Const)
    out.variant = Bech32Variant::Bech32;
  else if (residue == kBech32mConst)
    out.variant = Bech32Variant::Bech32m;
  else
    return std::nullopt;
  values.resize(values.size() - 6);
  out.values5 = std::move(values);
  return out;
}

std::optional<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> in, unsigned from, unsigned to,
                                                      bool pad) {
  std::uint32_t acc = 0;
  unsigned bits = 0;
  const std::uint32_t maxv = (1u << to) - 1;
  std::vector<std::uint8_t> out;
  out.reserve(in.size() * from / to + 1);
  for (std::uint8_t v : in) {
    if (v >> from) return std::nullopt;
    // Old bits may fall off the top of acc, as only the low `bits` ones are still needed. From 8
    // to 5, 0xFF gives 31 and leaves three bits, which padding turns into 28.
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    // A whole unused input group or a nonzero leftover is refused; 31, 28 going back to bytes
    // leaves two zero bits and passes.
    return std::nullopt;
  }
  return out;
}

}  // namespace kestrane::base
