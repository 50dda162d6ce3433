/*
 * Runs the public BIP-350 vectors through the bech32 decoder, first as bare strings and then as
 * segregated-witness addresses. The string tests check acceptance and which checksum variant was
 * recognised. The address tests go through decode_segwit, which adds the witness rules on top of
 * the generic decoder and returns the output script as hex, or nothing when a rule fails.
 */
#include "base/bech32.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace kestrane::base {
namespace {

TEST(Bech32, Bip350ValidChecksums) {
  // The first two entries are one string in both cases, since either case alone is valid. In the
  // entry starting with "11" the prefix is itself "1", so the separator has to be the last "1" in
  // the string, not the first.
  const char* valid_m[] = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (const char* s : valid_m) {
    auto d = bech32_decode(s);
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(d->variant, Bech32Variant::Bech32m) << s;
  }
  // The "split1" entry has the same prefix and data as the one in the list above and differs in
  // its last six characters, so the variant can only come from the checksum.
  const char* valid_plain[] = {
      "A12UEL5L",
      "a12uel5l",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const char* s : valid_plain) {
    auto d = bech32_decode(s);
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(d->variant, Bech32Variant::Bech32) << s;
  }
}

TEST(Bech32, Bip350InvalidChecksums) {
  // The first three prefixes are joined at run time because a hex escape takes in every hex digit
  // after it: "\x201" would be read as one escape. Those bytes lie outside the printable range 33
  // to 126 allowed in a prefix. Further entries have no separator, an empty prefix or a prefix of
  // 84 characters, one too many.
  std::vector<std::string> invalid = {
      std::string("\x20") + "1xj0phk",
      std::string("\x7f") + "1g6xzxy",
      std::string("\x80") + "1vctc34",
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
      "qyrz8wqd2c9m",
      "1qyrz8wqd2c9m",
      "y1b0jsk6g",
      "lt1igcx5c0",
      "in1muywd",
      "mm1crxm3i",
      "au1s5cgom",
      "M1VUXWEZ",
      "16plkw9",
      "1p2gdwpf",
  };
  for (const auto& s : invalid) EXPECT_FALSE(bech32_decode(s)) << s;
}

// Segregated-witness addresses (BIP-173 / BIP-350), decoded with the generic
// pieces: version 0 uses bech32, later versions bech32m.
std::optional<std::string> decode_segwit(std::string_view hrp, std::string_view addr) {
  auto d = bech32_decode(addr);
  // The empty check must come before the read of symbol 0; "bc1gmk9yu" holds nothing but a
  // checksum after its separator.
  if (!d || d->hrp != hrp || d->values5.empty()) return std::nullopt;
  std::uint8_t version = d->values5[0];
  // In "BC130X..." the first data symbol, "3", has the value 17, one past the highest witness
  // version.
  if (version > 16) return std::nullopt;
  // Both sides must agree: version 0 with bech32m is refused, and so is version 1 or later with
  // bech32.
  if ((version == 0) != (d->variant == Bech32Variant::Bech32)) return std::nullopt;
  // Symbol 0 is the version and no part of the program, so regrouping from five to eight bits
  // starts at the second symbol.
  auto program = convert_bits(std::span(d->values5).subspan(1), 5, 8, false);
  // "bc1pw5dgrnzv" has two symbols after its version, 10 bits, which make one byte and so fall
  // short of the minimum of 2.
  if (!program || program->size() < 2 || program->size() > 40) return std::nullopt;
  if (version == 0 && program->size() != 20 && program->size() != 32) return std::nullopt;
  // Version 0 is pushed as opcode 0x00, versions 1 to 16 as 0x51 to 0x60. Version 2 with a 16-byte
  // program therefore starts with 52 10.
  Bytes script = {static_cast<std::uint8_t>(version ? version + 0x50 : 0), static_cast<std::uint8_t>(program->size())};
  script.insert(script.end(), program->begin(), program->end());
  return to_hex(script);
}

TEST(Bech32, Bip350ValidAddresses) {
  struct Case {
    const char* address;
    const char* script;
  };
  const Case cases[] = {
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "0014751e76e8199196d454941c45d1b3a323f1433bd6"},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
       "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"},
      {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y",
       "5128751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
      {"BC1SW50QGDZ25J", "6002751e"},
      {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", "5210751e76e8199196d454941c45d1b3a323"},
      {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
       "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
      {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
       "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
       "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
  };
  for (const auto& c : cases) {
    std::string lower;
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char ch : std::string_view(c.address)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string hrp = lower.substr(0, 2);
    // The address goes in with its own case while the prefix is lower case, so "BC1..." passes
    // only if the decoder reports its prefix in lower case.
    auto script = decode_segwit(hrp, c.address);
    ASSERT_TRUE(script) << c.address;
    EXPECT_EQ(*script, c.script) << c.address;
    // Re-encoding gives the lower-case address back.
    auto d = bech32_decode(c.address);
    EXPECT_EQ(bech32_encode(d->hrp, d->values5, d->variant), lower);
  }
}

TEST(Bech32, Bip350InvalidAddresses) {
  // Each pair is the expected prefix and the address. The prefix matters in the first entry, whose
  // address starts with "tc" where "bc" is wanted.
  const std::pair<const char*, const char*> cases[] = {
      {"bc", "tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut"},
      {"bc", "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd"},
      {"tb", "tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf"},
      {"bc", "BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL"},
      {"bc", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh"},
      {"tb", "tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47"},
      {"bc", "bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4"},
      {"bc", "BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R"},
      {"bc", "bc1pw5dgrnzv"},
      {"bc", "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav253zgeav"},
      {"bc", "BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P"},
      {"tb", "tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq"},
      {"bc", "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf"},
      {"tb", "tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j"},
      {"bc", "bc1gmk9yu"},
  };
  for (auto [hrp, addr] : cases) EXPECT_FALSE(decode_segwit(hrp, addr)) << addr;
}

}  // namespace
}  // namespace kestrane::base
