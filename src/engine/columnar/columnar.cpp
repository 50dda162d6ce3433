/*
 * Frames encoded columns into byte strings, tables and records, and reads them back. Writers fill
 * a column through an encoder or a plain count-and-values form, then write it as one
 * length-prefixed byte string. Readers pass the first error up as a Serial result and hand out
 * views into the input, so those bytes must outlive the views. RecordReader adds a count of the
 * fields left, which its reading methods lower before they touch the underlying reader.
 */
#include "engine/columnar/columnar.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

void write_columnar_table(SerialWriter& w, std::span<const Bytes> columns) {
  w.u64(columns.size());
  for (const Bytes& c : columns) w.bytes(c);
}

Serial<std::monostate> read_columnar_table_into(SerialReader& r, std::span<ByteView> out) {
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  // Checked before a column is read, so a table that is too short leaves out untouched. A later
  // read error can leave it partly filled.
  if (*count < out.size()) return std::unexpected(SerialError::custom(kMissingColumn));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto c = r.bytes();
    if (!c) return std::unexpected(c.error());
    // Extra columns are still read, which moves the reader past the whole table. With three
    // columns and two slots, the third is read and dropped.
    if (i < out.size()) out[i] = *c;
  }
  return std::monostate{};
}

Serial<std::vector<ByteView>> read_columnar_table(SerialReader& r, std::size_t needed) {
  std::vector<ByteView> out(needed);
  if (auto ok = read_columnar_table_into(r, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Bytes plain_column_u64(std::span<const std::uint64_t> values) {
  Bytes out;
  SerialWriter w(out);
  w.u64(values.size());
  for (std::uint64_t v : values) w.u64(v);
  return out;
}

Bytes plain_column_bytes(std::span<const Bytes> values) {
  Bytes out;
  SerialWriter w(out);
  w.u64(values.size());
  for (const Bytes& v : values) w.bytes(v);
  return out;
}

Serial<std::vector<std::uint64_t>> read_plain_column_u64(ByteView column) {
  SerialReader r(column);
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  std::vector<std::uint64_t> out;
  // The count comes from the input, so the reservation is also given the bytes that remain. A
  // count larger than the data ends in a read error in the loop.
  out.reserve(bounded_reservation(*count, sizeof(std::uint64_t), r.remaining()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = r.u64();
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

Serial<std::vector<ByteView>> read_plain_column_bytes(ByteView column) {
  SerialReader r(column);
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  std::vector<ByteView> out;
  // Here the element size is that of a view, since the vector holds views and not the bytes
  // themselves.
  out.reserve(bounded_reservation(*count, sizeof(ByteView), r.remaining()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = r.bytes();
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

namespace {
// Shared by the three integer widths below; the encoded run is framed as one byte string, so a
// reader can take or skip it without decoding it.
template <class T>
void delta_column(SerialWriter& w, std::span<const T> values) {
  DeltaRleEncoder enc;
  for (T v : values) enc.push(v);
  w.bytes(enc.finish());
}
}  // namespace

void serialize_delta_rle_column(SerialWriter& w, std::span<const std::uint64_t> values) { delta_column(w, values); }
void serialize_delta_rle_column_i32(SerialWriter& w, std::span<const std::int32_t> values) { delta_column(w, values); }
void serialize_delta_rle_column_u32(SerialWriter& w, std::span<const std::uint32_t> values) { delta_column(w, values); }

void serialize_bool_rle_column(SerialWriter& w, std::span<const bool> values) {
  BoolRleEncoder enc;
  for (bool v : values) enc.push(v);
  w.bytes(enc.finish());
}

// Framed twice: the byte string's length comes first, then the value count inside it.
// RecordReader::read_plain_column undoes both.
void serialize_plain_column(SerialWriter& w, std::span<const std::uint64_t> values) { w.bytes(plain_column_u64(values)); }

// Rows are turned into columns: (5, 1) and (7, 2) put 5, 7 in the first and 1, 2 in the second.
// The table goes out without an outer byte string, as next_two_column_table expects.
void serialize_two_column_table(SerialWriter& w, std::span<const std::pair<std::uint64_t, std::uint32_t>> rows) {
  DeltaRleEncoder a, b;
  for (const auto& [x, y] : rows) {
    a.push(x);
    b.push(y);
  }
  Bytes columns[2] = {a.finish(), b.finish()};
  write_columnar_table(w, columns);
}

// The record reader keeps a pointer to r, so r must outlive it and stand at the next field
// whenever one is read.
Serial<RecordReader> RecordReader::open(SerialReader& r) {
  auto fields = r.u64();
  if (!fields) return std::unexpected(fields.error());
  return RecordReader(r, *fields);
}

// Guards against reading past the record into what follows: in a record of two fields, a third
// request fails here and the underlying reader does not move.
Serial<std::monostate> RecordReader::take_field() {
  if (left_ == 0) return std::unexpected(SerialError::custom(kMissingField));
  --left_;
  return std::monostate{};
}

Serial<ByteView> RecordReader::next_bytes() {
  if (auto f = take_field(); !f) return std::unexpected(f.error());
  return r_->bytes();
}

Serial<InternalString> RecordReader::next_text() {
  if (auto f = take_field(); !f) return std::unexpected(f.error());
  auto t = r_->text();
  if (!t) return std::unexpected(t.error());
  return InternalString(*t);
}

Serial<std::pair<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::uint32_t>>> RecordReader::next_two_column_table() {
  if (auto f = take_field(); !f) return std::unexpected(f.error());
  auto cols = read_columnar_table(*r_, 2);
  if (!cols) return std::unexpected(cols.error());
  // The vector of views ends with this call, but the views point at the input, not into the
  // vector.
  return std::pair{DeltaRleDecoder<std::uint64_t>((*cols)[0]), DeltaRleDecoder<std::uint32_t>((*cols)[1])};
}

Serial<std::vector<std::uint64_t>> RecordReader::read_plain_column() {
  // next_bytes already takes the field; taking it here too would count it twice.
  auto b = next_bytes();
  if (!b) return std::unexpected(b.error());
  return read_plain_column_u64(*b);
}

Serial<ByteView> read_byte_seq(SerialReader& r) { return r.bytes(); }

}  // namespace vorn
