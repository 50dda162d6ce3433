/*
 * Implements the boolean and delta-of-delta column codecs, plus the 128-bit arithmetic and
 * printing that the delta run codec relies on. Boolean columns become bare run lengths whose
 * values are implied by alternation. Delta-of-delta columns keep the first value apart and pack
 * every later one as a prefix-coded second difference; the encoder gathers bits in 64-bit words
 * and turns them into bytes only in finish(). Both decoders work one value at a time through
 * next(), and their decode_n() loops over it, turning an early end into an error. The encoder and
 * decoder of the bit stream share one band table, so a change there changes the format on both
 * sides.
 */
#include "engine/columnar/rle.h"

#include <algorithm>

namespace vorn {

// Digits come out least significant first, so the sign is appended last and the whole string is
// then reversed.
std::string i128_to_string(i128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Negation is done in unsigned arithmetic because the smallest i128 has no positive counterpart;
  // there 0 - 2^127 wraps to exactly 2^127.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  std::string s;
  while (u > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

namespace {
constexpr i128 kI128Max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr i128 kI128Min = -kI128Max - 1;
}  // namespace

i128 DeltaRleEncoder::saturating_sub(i128 a, i128 b) {
  i128 r;
  // Subtraction can only overflow upwards when b is negative, so the sign of b alone picks the
  // limit.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI128Max : kI128Min;
  return r;
}

i128 DeltaRleEncoder::saturating_add(i128 a, i128 b) {
  i128 r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI128Max : kI128Min;
  return r;
}

// Writes a run length only when the value changes. The first run is taken to be false, so a column
// that starts with true opens with a zero count: true, true, false gives 0, 2, 1.
void BoolRleEncoder::push(bool b) {
  if (b == current_) {
    ++count_;
    return;
  }
  SerialWriter(out_).u64(count_);
  current_ = b;
  count_ = 1;
}

kestrane::base::Bytes BoolRleEncoder::finish() {
  // The last run is still pending here. With nothing pushed the count is zero and the column is
  // empty bytes.
  if (count_ != 0) SerialWriter(out_).u64(count_);
  count_ = 0;
  return std::move(out_);
}

Columnar<std::optional<bool>> BoolRleDecoder::next() {
  // A loop and not a single test, because a zero-length run yields no value but must still flip
  // the current one. For the counts 0, 2, 1 the first header selects false with nothing to give,
  // and the second selects true twice.
  while (left_ == 0) {
    if (reader_.at_end()) return std::optional<bool>{};
    auto n = reader_.u64();
    if (!n) return std::unexpected(serialize_error(n.error()));
    if (*n > kMaxRleRun)
      return std::unexpected(ColumnarError::RleDecodeError{fmt::format("decode Rle count is too large : {}", *n)});
    current_ = !current_;
    left_ = *n;
  }
  --left_;
  return std::optional<bool>(current_);
}

Columnar<std::vector<bool>> BoolRleDecoder::decode_n(std::size_t n) {
  std::vector<bool> out;
  auto short_column = [&] {
    return std::unexpected(ColumnarError::RleDecodeError{fmt::format("The elements of decoder is less than n({})", n)});
  };
  while (out.size() < n) {
    auto v = next();
    if (!v) {
      // Input that breaks off inside a count is reported as a short column; an oversized count
      // keeps its own error.
      if (v.error().get<ColumnarError::SerializeError>()) return short_column();
      return std::unexpected(std::move(v.error()));
    }
    if (!*v) return short_column();
    out.push_back(**v);
  }
  return out;
}

// ---- DeltaOfDelta

namespace {
// One size class of second differences, with both ends of lo to hi included. Adding the bias,
// which is -lo, maps the range onto 0 and up, so the payload needs no sign.
struct Band {
  std::int64_t lo, hi;
  std::uint64_t prefix;
  unsigned prefix_bits, payload_bits;
  std::int64_t bias;
};
// Ordered from narrow to wide: the encoder takes the first band that fits, and the decoder indexes
// the table by the number of leading ones minus one. Each range fills its payload exactly; in the
// first, -63 is stored as 0 and 64 as 127, the largest 7-bit number.
constexpr Band kBands[] = {
    {-63, 64, 0b10, 2, 7, 63},
    {-255, 256, 0b110, 3, 9, 255},
    {-2047, 2048, 0b1110, 4, 12, 2047},
    {-1048575, 1048576, 0b11110, 5, 21, 1048575},
};
}  // namespace

void DeltaOfDeltaEncoder::write_bits(std::uint64_t bits, unsigned count) {
  // Words fill from their most significant bit; a value may span two words.
  while (count > 0) {
    // The counter starts at 64, so the first write also lands here and adds the first word.
    if (used_in_last_ == 64) {
      words_.push_back(0);
      used_in_last_ = 0;
    }
    unsigned room = 64 - used_in_last_;
    unsigned take = std::min(room, count);
    // Takes the highest bits still unwritten. With 59 bits of room, a 64-bit value puts its top 59
    // here and its low 5 in the next word. The full-word case is separate because shifting 1 by 64
    // is undefined.
    std::uint64_t part = (count == 64 && take == 64) ? bits : (bits >> (count - take)) & ((1ull << take) - 1);
    words_.back() |= take == 64 ? part : part << (room - take);
    used_in_last_ += take;
    count -= take;
    total_bits_ += take;
  }
}

// The first value goes to head_ and produces no bits. For 100, 110, 121 the differences are 10 and
// 11, so the second differences are 10 and 1, stored with prefix 10 and payloads 73 and 64.
Columnar<std::monostate> DeltaOfDeltaEncoder::push(std::int64_t v) {
  if (!head_) {
    head_ = v;
    last_ = v;
    last_diff_ = 0;
    return std::monostate{};
  }
  std::int64_t d, dd;
  if (__builtin_sub_overflow(v, last_, &d)) return std::unexpected(ColumnarError::RleEncodeError{"delta overflow 64 bits"});
  if (__builtin_sub_overflow(d, last_diff_, &dd))
    return std::unexpected(ColumnarError::RleEncodeError{"delta of delta overflow 64 bits"});
  // State changes only after both overflow checks, so a rejected value leaves the encoder as it
  // was.
  last_ = v;
  last_diff_ = d;
  if (dd == 0) {
    write_bits(0, 1);
    return std::monostate{};
  }
  for (const Band& b : kBands) {
    if (dd >= b.lo && dd <= b.hi) {
      write_bits(b.prefix, b.prefix_bits);
      write_bits(static_cast<std::uint64_t>(dd + b.bias), b.payload_bits);
      return std::monostate{};
    }
  }
  // Five ones need no closing zero, since no longer prefix exists. The second difference follows
  // as 64 raw bits.
  write_bits(0b11111, 5);
  write_bits(static_cast<std::uint64_t>(dd), 64);
  return std::monostate{};
}

// Lays out an option tag, the head if there is one, the number of used bits in the final byte,
// then the packed bits.
kestrane::base::Bytes DeltaOfDeltaEncoder::finish() {
  kestrane::base::Bytes out;
  out.reserve(words_.size() * 8 + 9);
  SerialWriter w(out);
  if (!head_) {
    w.u8(0);
  } else {
    w.u8(1);
    w.i64(*head_);
  }
  std::size_t data_bytes = (total_bits_ + 7) / 8;
  // Zero is kept for an empty stream, and a full final byte counts as 8. Nine bits, for instance,
  // take two bytes with 1 used in the last.
  unsigned last = data_bytes == 0 ? 0 : (total_bits_ % 8 == 0 ? 8 : static_cast<unsigned>(total_bits_ % 8));
  w.u8(static_cast<std::uint8_t>(last));
  // Bytes are taken from the top of each word down, matching the order in which write_bits fills
  // it.
  for (std::size_t i = 0; i < data_bytes; ++i) out.push_back(static_cast<std::uint8_t>(words_[i / 8] >> (56 - 8 * (i % 8))));
  return out;
}

Columnar<DeltaOfDeltaDecoder> DeltaOfDeltaDecoder::create(kestrane::base::ByteView column) {
  SerialReader r(column);
  auto tag = r.option_tag();
  if (!tag) return std::unexpected(serialize_error(tag.error()));
  DeltaOfDeltaDecoder d;
  if (*tag) {
    auto head = r.i64();
    if (!head) return std::unexpected(serialize_error(head.error()));
    d.head_ = *head;
  }
  auto bits = r.u8();
  if (!bits) return std::unexpected(ColumnarError::RleDecodeError{"Invalid DeltaOfDelta input"});
  // A count above 8 would claim bits the last byte does not hold.
  if (*bits > 8) return std::unexpected(ColumnarError::RleDecodeError{"Invalid DeltaOfDelta input"});
  d.last_bits_ = *bits;
  d.data_ = r.rest();
  return d;
}

// Counts from the current byte, treating all but the last as full. With two bytes unread, 1 used
// bit in the last and 3 bits already read, 8 + 1 - 3 = 6 remain.
std::size_t DeltaOfDeltaDecoder::bits_left() const {
  std::size_t unread = data_.size() - byte_;
  if (unread == 0) return 0;
  std::size_t total = 8 * unread - 8 + last_bits_;
  return total >= bit_ ? total - bit_ : 0;
}

// Checks the whole request first, so a failed read consumes nothing.
std::optional<std::uint64_t> DeltaOfDeltaDecoder::read_bits(unsigned n) {
  if (n > bits_left()) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    v = v << 1 | ((data_[byte_] >> (7 - bit_)) & 1);
    if (++bit_ == 8) {
      bit_ = 0;
      ++byte_;
    }
  }
  return v;
}

Columnar<std::optional<std::int64_t>> DeltaOfDeltaDecoder::next() {
  if (head_) {
    last_ = *head_;
    head_.reset();
    last_diff_ = 0;
    first_done_ = true;
    return std::optional<std::int64_t>(last_);
  }
  // A column without a head ends at once, whatever bits follow it.
  if (!first_done_) return std::optional<std::int64_t>{};
  auto flag = read_bits(1);
  // Running out of bits between values is the normal end; running out after the flag bit is an
  // error.
  if (!flag) return std::optional<std::int64_t>{};
  std::int64_t dd = 0;
  if (*flag == 1) {
    unsigned ones = 1;
    while (ones < 5) {
      auto b = read_bits(1);
      if (!b) return std::unexpected(ColumnarError::RleDecodeError{"truncated"});
      if (*b == 0) break;
      ++ones;
    }
    if (ones == 5) {
      auto payload = read_bits(64);
      if (!payload) return std::unexpected(ColumnarError::RleDecodeError{"truncated"});
      dd = static_cast<std::int64_t>(*payload);
    } else {
      // The prefix 110 stops with two ones and so selects the second band.
      const Band& b = kBands[ones - 1];
      auto payload = read_bits(b.payload_bits);
      if (!payload) return std::unexpected(ColumnarError::RleDecodeError{"truncated"});
      dd = static_cast<std::int64_t>(*payload) - b.bias;
    }
  }
  // The sums use unsigned arithmetic so that extreme input wraps instead of causing signed
  // overflow.
  last_diff_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_diff_) + static_cast<std::uint64_t>(dd));
  last_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_) + static_cast<std::uint64_t>(last_diff_));
  return std::optional<std::int64_t>(last_);
}

Columnar<std::vector<std::int64_t>> DeltaOfDeltaDecoder::decode_n(std::size_t n) {
  std::vector<std::int64_t> out;
  while (out.size() < n) {
    auto v = next();
    // A stream that ends inside a value counts as one that ends before it.
    if (!v || !*v)
      return std::unexpected(ColumnarError::RleDecodeError{fmt::format("The elements of decoder is less than n ({})", n)});
    out.push_back(**v);
  }
  return out;
}

Columnar<std::vector<std::uint32_t>> DeltaOfDeltaDecoder::decode_n_u32(std::size_t n) {
  auto values = decode_n(n);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<std::uint32_t> out;
  out.reserve(values->size());
  for (std::int64_t v : *values) {
    // One value out of range fails the whole call, and no partial result is returned.
    if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX))
      return std::unexpected(ColumnarError::RleDecodeError{fmt::format("{} cannot be safely converted from i128", v)});
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

kestrane::base::ByteView DeltaOfDeltaDecoder::rest() const {
  // After the last byte from which a bit was read.
  std::size_t used = byte_ + (bit_ > 0 ? 1 : 0);
  return data_.subspan(std::min(used, data_.size()));
}

}  // namespace vorn
