// The small text and byte decoders of base, each checked to round-trip what
// it accepts: base64, LEB128 varints, bech32, RFC 3339 and UUID texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "base/bech32.h"
#include "base/rfc3339.h"
#include "base/uuid.h"
#include "base/varint.h"

namespace base = kestrane::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::ByteView bytes(data, size);

  // Compared as text: whatever decodes must be exactly what the encoder writes, so a second
  // accepted spelling of the same bytes traps.
  if (auto b = base::base64_decode(text); b && base::base64_encode(*b) != text) __builtin_trap();

  std::size_t pos = 0;
  while (pos < size) {
    std::size_t start = pos;
    auto v = base::read_uvarint(bytes, pos);
    if (!v) break;
    base::Bytes again;
    base::write_uvarint(again, *v);
    std::size_t p2 = 0;
    auto back = base::read_uvarint(again, p2);
    // The rewrite may be shorter than what was read, but not longer: a padded zero 80 00, if
    // accepted, took two bytes and comes back as one. A read that left pos in place would trap
    // here too.
    if (again.size() > pos - start || !back || *back != *v || p2 != again.size()) __builtin_trap();
  }

  if (auto d = base::bech32_decode(text)) {
    auto re = base::bech32_encode(d->hrp, d->values5, d->variant);
    auto back = base::bech32_decode(re);
    // Compared by parts, as bech32 also permits an all upper case spelling.
    if (!back || back->values5 != d->values5 || back->hrp != d->hrp) __builtin_trap();
  }

  // Values are compared, not texts, since RFC 3339 can write one instant in several ways.
  if (auto t = base::UtcDateTime::parse_rfc3339(text)) {
    auto back = base::UtcDateTime::parse_rfc3339(t->to_rfc3339());
    if (!back || *back != *t) __builtin_trap();
  }

  if (auto u = base::Uuid::parse(text)) {
    auto back = base::Uuid::parse(u->to_string());
    if (!back || *back != *u) __builtin_trap();
  }
  return 0;
}
