/*
 * Turns a FileChunk into its binary form and back, and reads the JSON form. Encoding appends the
 * fields in a fixed order, each variable one behind a u32 length; decoding walks the same order
 * with a ChunkCursor and stops at the first fault. The two sides and kFixedBytes must change
 * together, since the bytes carry no version that would reveal a different layout.
 */
#include "file_transfer/file_chunk.h"

#include <optional>

#include "base/json_record.h"
#include "base/utf8.h"
#include "core/base64_field.h"

namespace kestrane::file_transfer {
namespace {

namespace json = base::json;

// Lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void put_u32(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(base::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_run(base::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Reads in the order the format fixes; each read checks its length first.
class ChunkCursor {
 public:
  explicit ChunkCursor(base::ByteView in) : in_(in) {}

  // Compares with what remains rather than adding to pos_, so a huge n cannot overflow. The
  // subtraction cannot wrap because pos_ moves only after a length check.
  bool has(std::size_t n) const { return in_.size() - pos_ >= n; }

  // Does no check of its own: the caller must have asked has() for at least `width` bytes.
  std::uint64_t take_le(std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += width;
    return v;
  }

  std::expected<std::uint32_t, FileChunkDecodeError> u32() {
    if (!has(4)) return std::unexpected(FileChunkDecodeError::truncated("u32"));
    return static_cast<std::uint32_t>(take_le(4));
  }

  // The returned view points into the input and is valid only as long as those bytes are; callers
  // here copy it at once.
  std::expected<base::ByteView, FileChunkDecodeError> read_bytes(std::size_t length) {
    if (!has(length)) return std::unexpected(FileChunkDecodeError::truncated("bytes"));
    auto run = in_.subspan(pos_, length);
    pos_ += length;
    return run;
  }

  // A length-prefixed text under the text cap.
  std::expected<std::string, FileChunkDecodeError> text(const char* length_label, const char* label) {
    auto length = u32();
    if (!length) return std::unexpected(length.error());
    // The cap is tested before the bytes are looked for, so an oversized length is reported as too
    // large even when the input is also short.
    if (*length > FileChunk::kMaxTextBytes)
      return std::unexpected(FileChunkDecodeError::field_too_large(length_label, *length, FileChunk::kMaxTextBytes));
    auto run = read_bytes(*length);
    if (!run) return std::unexpected(run.error());
    std::string out(base::as_chars(*run));
    if (auto fault = base::utf8_fault(out); !fault.empty())
      return std::unexpected(FileChunkDecodeError::invalid_utf8(label, std::move(fault)));
    return out;
  }

 private:
  base::ByteView in_;
  std::size_t pos_ = 0;
};

// The positions are the case numbers in from_json, so reordering this list means reordering that
// switch.
constexpr json::Field kFileChunkFields[] = {{"file_id"},      {"file_name"},  {"file_size"},    {"total_chunks"},
                                            {"chunk_index"},  {"chunk_data"}, {"file_checksum"}};
constexpr json::RecordLayout kFileChunkLayout{"struct FileChunk", kFileChunkFields};

}  // namespace

// For example, an id of 3 bytes, a name of 5, data of 10 and a checksum of 64 give 32 + 82 = 114.
std::size_t FileChunk::encoded_size() const {
  return kFixedBytes + file_id.size() + file_name.size() + chunk_data.size() + file_checksum.size();
}

// Appends after whatever `out` already holds. Lengths are narrowed to u32 and no cap is applied
// here, so a text over kMaxTextBytes encodes but is refused by decode_binary.
void FileChunk::encode_binary_into(base::Bytes& out) const {
  out.reserve(out.size() + encoded_size());
  put_u32(out, static_cast<std::uint32_t>(file_id.size()));
  put_run(out, file_id);
  put_u32(out, static_cast<std::uint32_t>(file_name.size()));
  put_run(out, file_name);
  put_u64(out, file_size);
  put_u32(out, total_chunks);
  put_u32(out, chunk_index);
  put_u32(out, static_cast<std::uint32_t>(chunk_data.size()));
  out.insert(out.end(), chunk_data.begin(), chunk_data.end());
  put_u32(out, static_cast<std::uint32_t>(file_checksum.size()));
  put_run(out, file_checksum);
}

base::Bytes FileChunk::encode_binary() const {
  base::Bytes out;
  encode_binary_into(out);
  return out;
}

// Judges lengths and UTF-8 only; whether the index, count and sizes agree is decided in
// FileTransferManager::process_file_chunk.
std::expected<FileChunk, FileChunkDecodeError> FileChunk::decode_binary(base::ByteView bytes) {
  ChunkCursor in(bytes);
  FileChunk c;
  auto id = in.text("file_id_len", "file_id");
  if (!id) return std::unexpected(id.error());
  c.file_id = std::move(*id);
  auto name = in.text("file_name_len", "file_name");
  if (!name) return std::unexpected(name.error());
  c.file_name = std::move(*name);
  // The fixed block: the label names the item the input ends in.
  if (!in.has(8)) return std::unexpected(FileChunkDecodeError::truncated("u64"));
  // 20 is the u64 size plus three u32 values, which lets the four reads below go unchecked. With
  // 10 bytes left the first test passes and this one fails, naming "u32".
  if (!in.has(20)) return std::unexpected(FileChunkDecodeError::truncated("u32"));
  c.file_size = in.take_le(8);
  c.total_chunks = static_cast<std::uint32_t>(in.take_le(4));
  c.chunk_index = static_cast<std::uint32_t>(in.take_le(4));
  const auto data_length = static_cast<std::uint32_t>(in.take_le(4));
  if (data_length > kMaxDataBytes)
    return std::unexpected(FileChunkDecodeError::field_too_large("chunk_data_len", data_length, kMaxDataBytes));
  auto data = in.read_bytes(data_length);
  if (!data) return std::unexpected(data.error());
  c.chunk_data.assign(data->begin(), data->end());
  auto checksum = in.text("checksum_len", "checksum");
  if (!checksum) return std::unexpected(checksum.error());
  c.file_checksum = std::move(*checksum);
  return c;
}

base::json::Result<FileChunk> FileChunk::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<FileChunk> {
    std::optional<std::string> file_id, file_name, checksum;
    std::optional<std::uint64_t> file_size;
    std::optional<std::uint32_t> total_chunks, chunk_index;
    std::optional<base::Bytes> data;
    // `i` is the field's position in kFileChunkFields, whatever order the object's members come
    // in.
    auto done = json::read_record(r, kFileChunkLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_required(r, file_id);
        case 1: return json::read_required(r, file_name);
        case 2: return json::read_required(r, file_size);
        case 3: return json::read_required(r, total_chunks);
        case 4: return json::read_required(r, chunk_index);
        case 5: {
          auto bytes = core::deserialize_base64(r);
          if (!bytes) return std::unexpected(bytes.error());
          data.emplace(std::move(*bytes));
          return {};
        }
        default: return json::read_required(r, checksum);
      }
    });
    if (!done) return std::unexpected(done.error());
    // The optionals are dereferenced unchecked, relying on read_record to succeed only when all
    // seven fields were read.
    return FileChunk{std::move(*file_id), std::move(*file_name), *file_size,       *total_chunks,
                     *chunk_index,        std::move(*data),      std::move(*checksum)};
  });
}

}  // namespace kestrane::file_transfer
