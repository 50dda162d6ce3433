#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/columnar/rle.h"
#include "engine/columnar/serial.h"
#include "engine/common/internal_string.h"

// Columns framed into tables and records. A columnar table is a u64 column
// count and each column as a byte string; rows are formed while every column
// still yields a value. A columnar record is a u64 field count and the
// fields.

namespace vorn {

inline constexpr const char* kMissingField = "missing field";
inline constexpr const char* kMissingColumn = "missing column";
inline constexpr const char* kInvalidVariant = "invalid variant index";
inline constexpr const char* kColumnWriteFailed = "column write failed";

void write_columnar_table(SerialWriter& w, std::span<const kestrane::base::Bytes> columns);
// The first `needed` columns (views into the input); fewer is the custom
// error, more are ignored.
Serial<std::vector<kestrane::base::ByteView>> read_columnar_table(SerialReader& r, std::size_t needed);
// The same into the caller's room, one view per slot of `out`.
Serial<std::monostate> read_columnar_table_into(SerialReader& r, std::span<kestrane::base::ByteView> out);

// A plain column: a compact serial form sequence of values.
kestrane::base::Bytes plain_column_u64(std::span<const std::uint64_t> values);
kestrane::base::Bytes plain_column_bytes(std::span<const kestrane::base::Bytes> values);
Serial<std::vector<std::uint64_t>> read_plain_column_u64(kestrane::base::ByteView column);
Serial<std::vector<kestrane::base::ByteView>> read_plain_column_bytes(kestrane::base::ByteView column);

// Column writers of records: each writes the encoded column as a byte string.
void serialize_delta_rle_column(SerialWriter& w, std::span<const std::uint64_t> values);
void serialize_delta_rle_column_i32(SerialWriter& w, std::span<const std::int32_t> values);
void serialize_delta_rle_column_u32(SerialWriter& w, std::span<const std::uint32_t> values);
void serialize_bool_rle_column(SerialWriter& w, std::span<const bool> values);
void serialize_plain_column(SerialWriter& w, std::span<const std::uint64_t> values);
// (u64, u32) rows: column count 2, then two DeltaRle columns.
void serialize_two_column_table(SerialWriter& w, std::span<const std::pair<std::uint64_t, std::uint32_t>> rows);

// Reads the fields of one record in order.
class RecordReader {
 public:
  static Serial<RecordReader> open(SerialReader& r);

  Serial<kestrane::base::ByteView> next_bytes();
  Serial<InternalString> next_text();
  // Decoders over the table's first two columns.
  Serial<std::pair<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::uint32_t>>> next_two_column_table();
  Serial<std::vector<std::uint64_t>> read_plain_column();
  std::uint64_t fields_left() const { return left_; }

 private:
  RecordReader(SerialReader& r, std::uint64_t fields) : r_(&r), left_(fields) {}
  Serial<std::monostate> take_field();
  SerialReader* r_;
  std::uint64_t left_;
};

// A compact serial form byte sequence, wherever one stands.
Serial<kestrane::base::ByteView> read_byte_seq(SerialReader& r);

}  // namespace vorn
