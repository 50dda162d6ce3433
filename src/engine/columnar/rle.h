/*
 * Compresses columns of integers and booleans into compact serial bytes and reads them back.
 * Encoders take values through push() and hold back the unfinished run until finish(), which must
 * be called to get the complete column. Decoders hand out one value per next(), with an empty
 * optional marking the end and an error marking bad input. The integer run codec is generic and
 * header-only, and the delta run codec wraps it, feeding it differences and summing them again on
 * the way out. Neither side records the element type, so both must be instantiated for the same
 * one.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "engine/columnar/columnar_error.h"
#include "engine/columnar/serial.h"

// Column strategies: AnyRle (runs of repeated values and literal runs),
// DeltaRle (AnyRle of differences), BoolRle (alternating run lengths) and
// DeltaOfDelta (a bit stream of prefix-coded second differences).

namespace vorn {

// Upper limit on the length a run header may claim, checked before any of its values are given
// out. A few bytes of input could otherwise stand for a practically endless column.
inline constexpr std::uint64_t kMaxRleRun = 1'000'000'000;

template <class T>
using Columnar = std::expected<T, ColumnarError>;

// Keeps only the text of the serial error. The SerializeError variant is what lets
// BoolRleDecoder::decode_n tell broken input from an oversized run.
inline ColumnarError serialize_error(const SerialError& e) { return ColumnarError::SerializeError{e.display()}; }

std::string i128_to_string(i128 v);

// One value in its compact serial form.
template <class T>
void write_value(SerialWriter& w, T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    w.i32(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(v);
  } else {
    // Any type not listed above stops compilation here.
    static_assert(std::is_same_v<T, i128>);
    w.i128_(v);
  }
}
// Must mirror write_value branch by branch, since the bytes carry no mark of their type.
template <class T>
Serial<T> read_value(SerialReader& r) {
  if constexpr (std::is_same_v<T, std::uint8_t>) return r.u8();
  else if constexpr (std::is_same_v<T, std::uint32_t>) return r.u32();
  else if constexpr (std::is_same_v<T, std::uint64_t>) return r.u64();
  else if constexpr (std::is_same_v<T, std::int32_t>) return r.i32();
  else if constexpr (std::is_same_v<T, std::int64_t>) return r.i64();
  else return r.i128_();
}

// Splits the input into segments, each led by a signed header: n > 0 means one value repeated n
// times, and -n means n separate values follow. The newest value always waits in last_, because
// only the next one shows whether it starts a run. For 5, 5, 5, 7, 8 the output is 3, 5 and then
// -2, 7, 8.
template <class T>
class AnyRleEncoder {
 public:
  void push(T x) {
    switch (state_) {
      case State::Empty:
        last_ = x;
        state_ = State::One;
        return;
      case State::One:
        if (x == last_) {
          state_ = State::Run;
          count_ = 2;
        } else {
          // The older value is now known to stand alone; the newer one is still undecided.
          literal_ = {last_};
          last_ = x;
          state_ = State::Loose;
        }
        return;
      case State::Run:
        if (x == last_) {
          ++count_;
        } else {
          // The run is closed by the first different value, which then waits alone as a possible
          // start of the next segment.
          write_run();
          last_ = x;
          state_ = State::One;
        }
        return;
      case State::Loose:
        if (x == last_) {
          // The pending value belongs to the new run, so it stays out of the literal. For 1, 2, 2
          // this writes -1, 1 and starts a run with a count of 2.
          write_literal(false);
          state_ = State::Run;
          count_ = 2;
        } else {
          literal_.push_back(last_);
          last_ = x;
        }
        return;
    }
  }

  // Flushes whatever the state still holds. A lone value becomes a literal of length one, and an
  // encoder that received nothing writes no header at all.
  kestrane::base::Bytes finish() {
    switch (state_) {
      case State::Empty: break;
      case State::One: literal_ = {last_}; write_literal(false); break;
      case State::Run: write_run(); break;
      case State::Loose: write_literal(true); break;
    }
    state_ = State::Empty;
    return std::move(out_);
  }

 private:
  // One: a single value waits in last_. Run: last_ has been seen count_ times, at least twice.
  // Loose: literal_ holds the settled values and last_ waits behind them.
  enum class State : std::uint8_t { Empty, One, Run, Loose };
  void write_run() {
    SerialWriter w(out_);
    w.i64(static_cast<std::int64_t>(count_));
    write_value(w, last_);
  }
  // The caller passes true only when last_ is not yet in literal_ and should close the segment.
  void write_literal(bool with_last) {
    if (with_last) literal_.push_back(last_);
    SerialWriter w(out_);
    w.i64(-static_cast<std::int64_t>(literal_.size()));
    for (T v : literal_) write_value(w, v);
    literal_.clear();
  }

  kestrane::base::Bytes out_;
  State state_ = State::Empty;
  T last_{};
  // Meaningful only in the Run state; each new run sets it to 2.
  std::uint64_t count_ = 0;
  std::vector<T> literal_;
};

// Values one by one: a value, the end of the column (none), or an error.
template <class T>
class RleDecoder {
 public:
  // With lenient_headers set, a header that cannot be read ends the column quietly; without it,
  // the same input is an error. Values that cannot be read are errors in both modes.
  explicit RleDecoder(kestrane::base::ByteView column, bool lenient_headers = false)
      : reader_(column), lenient_headers_(lenient_headers) {}

  // Reads a header only once the current segment is used up. A repeated value is read together
  // with its header and then served from value_, while literal values are read one per call.
  Columnar<std::optional<T>> next() {
    if (ended_) return std::optional<T>{};
    if (left_ == 0) {
      if (reader_.at_end()) return std::optional<T>{};
      auto h = reader_.i64();
      if (!h) {
        // Once ended, the column stays ended.
        if (lenient_headers_) {
          ended_ = true;
          return std::optional<T>{};
        }
        header_failed_ = true;
        return std::unexpected(serialize_error(h.error()));
      }
      std::int64_t head = *h;
      // Adding 1 before negating avoids overflow for the smallest 64-bit number. For -3 this gives
      // -(-2) + 1 = 3.
      std::uint64_t count = head < 0 ? static_cast<std::uint64_t>(-(head + 1)) + 1 : static_cast<std::uint64_t>(head);
      if (count > kMaxRleRun)
        return std::unexpected(ColumnarError::RleDecodeError{fmt::format("decode Rle count is too large : {}", count)});
      // A zero header is invalid, unlike in the boolean form, where zero-length runs are allowed.
      if (head == 0) return std::unexpected(ColumnarError::RleDecodeError{"Invalid count"});
      literal_ = head < 0;
      left_ = count;
      if (!literal_) {
        auto v = read_value<T>(reader_);
        if (!v) return std::unexpected(serialize_error(v.error()));
        value_ = *v;
      }
    }
    --left_;
    if (!literal_) return std::optional<T>(value_);
    auto v = read_value<T>(reader_);
    if (!v) return std::unexpected(serialize_error(v.error()));
    return std::optional<T>(*v);
  }

  // Exactly n values, then the bytes after the last one used.
  Columnar<std::vector<T>> decode_n(std::size_t n) {
    std::vector<T> out;
    // The reservation stops at 1 MiB worth of elements, so a huge n cannot claim memory before the
    // input proves it has the values.
    out.reserve(std::min<std::size_t>(n, (std::size_t{1} << 20) / sizeof(T)));
    while (out.size() < n) {
      if (left_ == 0 && reader_.at_end()) return std::unexpected(short_column(n));
      auto v = next();
      if (!v) {
        // An unreadable header counts as the column stopping early, while an unreadable value
        // keeps its own error.
        if (header_failed_) return std::unexpected(short_column(n));
        return std::unexpected(std::move(v.error()));
      }
      if (!*v) return std::unexpected(short_column(n));
      out.push_back(**v);
    }
    return out;
  }
  // Starts at the reader's position. If a literal segment is only partly read, that is its next
  // unread value.
  kestrane::base::ByteView rest() const { return reader_.rest(); }

 private:
  static ColumnarError short_column(std::size_t n) {
    return ColumnarError::RleDecodeError{fmt::format("The elements of decoder is less than n({})", n)};
  }
  SerialReader reader_;
  bool lenient_headers_;
  // Set only in strict mode, to let decode_n tell a failed header from a failed value.
  bool header_failed_ = false;
  bool ended_ = false;
  bool literal_ = false;
  // Values still to be given out from the current segment; zero means a header comes next.
  std::uint64_t left_ = 0;
  // The repeated value of the current run; not used for literal segments.
  T value_{};
};

// Differences from the previous value, as an AnyRle column of i128.
class DeltaRleEncoder {
 public:
  template <class T>
  void push(T v) {
    // Widening to 128 bits makes the difference of any two 64-bit values exact. Evenly spaced
    // values turn into runs: 10, 12, 14 becomes 10, 2, 2, written as -1, 10 and then 2, 2.
    i128 x = static_cast<i128>(v);
    enc_.push(saturating_sub(x, prev_));
    prev_ = x;
  }
  kestrane::base::Bytes finish() { return enc_.finish(); }

  static i128 saturating_sub(i128 a, i128 b);
  static i128 saturating_add(i128 a, i128 b);

 private:
  AnyRleEncoder<i128> enc_;
  // Starts at zero, so the first difference is the first value itself; the decoder's sum_ starts
  // at zero to match.
  i128 prev_ = 0;
};

template <class T>
class DeltaRleDecoder {
 public:
  // A run header that cannot be read ends the column.
  explicit DeltaRleDecoder(kestrane::base::ByteView column) : dec_(column, true) {}

  Columnar<std::optional<T>> next() {
    auto d = dec_.next();
    if (!d) return std::unexpected(std::move(d.error()));
    if (!*d) return std::optional<T>{};
    // Saturates just as the encoder does, so extreme differences stop at the limits instead of
    // overflowing.
    sum_ = DeltaRleEncoder::saturating_add(sum_, **d);
    // The sum is kept in 128 bits and must fit T at every step, not just at the end.
    if (sum_ < static_cast<i128>(std::numeric_limits<T>::min()) || sum_ > static_cast<i128>(std::numeric_limits<T>::max()))
      return std::unexpected(
          ColumnarError::RleDecodeError{fmt::format("{} cannot be safely converted from i128", i128_to_string(sum_))});
    return std::optional<T>(static_cast<T>(sum_));
  }

 private:
  RleDecoder<i128> dec_;
  i128 sum_ = 0;
};

// Stores run lengths without values. This works because runs strictly alternate, beginning with
// false.
class BoolRleEncoder {
 public:
  void push(bool b);
  kestrane::base::Bytes finish();

 private:
  kestrane::base::Bytes out_;
  bool current_ = false;
  std::uint64_t count_ = 0;
};

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(kestrane::base::ByteView column) : reader_(column) {}
  Columnar<std::optional<bool>> next();
  Columnar<std::vector<bool>> decode_n(std::size_t n);
  kestrane::base::ByteView rest() const { return reader_.rest(); }

 private:
  SerialReader reader_;
  bool current_ = true;  // flips before the first run, which is false
  std::uint64_t left_ = 0;
};

// Suits values at nearly regular steps, such as counters: while the step stays the same, each
// value after the second costs one bit.
class DeltaOfDeltaEncoder {
 public:
  Columnar<std::monostate> push(std::int64_t v);
  kestrane::base::Bytes finish();

 private:
  void write_bits(std::uint64_t bits, unsigned count);
  std::optional<std::int64_t> head_;
  // The latest value and the latest step, against which the next second difference is taken.
  std::int64_t last_ = 0;
  std::int64_t last_diff_ = 0;
  std::vector<std::uint64_t> words_;
  unsigned used_in_last_ = 64;  // bits used in the last word
  // Gives finish() both the byte count and the number of used bits in the last byte.
  std::uint64_t total_bits_ = 0;
};

// Obtained only through create(), which checks the header before any value is read.
class DeltaOfDeltaDecoder {
 public:
  static Columnar<DeltaOfDeltaDecoder> create(kestrane::base::ByteView column);
  Columnar<std::optional<std::int64_t>> next();
  Columnar<std::vector<std::int64_t>> decode_n(std::size_t n);
  // The 32-bit form: each value must lie in 0 to 2^32 - 1.
  Columnar<std::vector<std::uint32_t>> decode_n_u32(std::size_t n);
  kestrane::base::ByteView rest() const;

 private:
  DeltaOfDeltaDecoder() = default;
  std::size_t bits_left() const;
  std::optional<std::uint64_t> read_bits(unsigned n);

  // Holds the first value until next() gives it out, and is empty from then on.
  std::optional<std::int64_t> head_;
  // Stays false for a column without a head, which is how next() knows it is empty.
  bool first_done_ = false;
  std::int64_t last_ = 0;
  std::int64_t last_diff_ = 0;
  kestrane::base::ByteView data_;
  // Read position: a byte index, and in bit_ the bits already taken from that byte, 0 to 7,
  // counted from its top.
  std::size_t byte_ = 0;
  unsigned bit_ = 0;
  // Used bits in the final byte of data_, 0 to 8. The rest of that byte is padding and is never
  // decoded.
  unsigned last_bits_ = 0;
};

}  // namespace vorn
