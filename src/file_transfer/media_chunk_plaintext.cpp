/*
 * Packs and unpacks the bytes that go inside a sealed chunk. build turns the present sections into
 * text, checks their limits, then writes the flags byte, the sections and the chunk; parse walks
 * the same order with one cursor, so the two must change together. No section carries a tag of its
 * own: its flag bit and its position are all that identify it. The chunk has no length, so it must
 * stay last.
 */
#include "file_transfer/media_chunk_plaintext.h"

#include <fmt/format.h>

#include <string_view>

#include "base/utf8.h"

namespace kestrane::file_transfer {
namespace {

using protocol::ProtocolError;

// Low byte first whatever the host's byte order: 262144 (0x00040000) is written as 00 00 04 00.
void put_u32_le(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An absent section writes nothing, not even a zero length; its clear flag tells the reader to
// skip it. The cast cannot lose bits, because build passes each text through section_text first,
// which stops at 262144.
void put_section(base::Bytes& out, const std::optional<std::string>& json) {
  if (!json) return;
  put_u32_le(out, static_cast<std::uint32_t>(json->size()));
  out.insert(out.end(), json->begin(), json->end());
}

// A JSON section's text, refused over the limit with "{what} length {} exceeds maximum {}{suffix}".
std::expected<std::optional<std::string>, ProtocolError> section_text(std::optional<std::string> json,
                                                                      std::string_view what,
                                                                      std::string_view suffix = {}) {
  if (json && json->size() > MediaChunkPlaintext::kMaxJsonSectionBytes)
    return std::unexpected(ProtocolError::serialization(fmt::format(
        "{} length {} exceeds maximum {}{}", what, json->size(), MediaChunkPlaintext::kMaxJsonSectionBytes, suffix)));
  return json;
}

template <class T>
std::optional<std::string> json_of(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return v->to_json();
}

// One u32-prefixed JSON section at `pos`, read with `from_json`; `json_what`
// names it in the JSON error.
template <class T, class Read>
std::expected<T, std::string> read_section(base::ByteView in, std::size_t& pos, std::string_view what,
                                           std::string_view json_what, Read from_json) {
  // pos never passes the end, since each advance follows a check, so the subtraction cannot wrap.
  if (in.size() - pos < 4) return std::unexpected(fmt::format("unexpected end of data reading {} length", what));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{in[pos + i]} << (8 * i);
  pos += 4;
  // The limit is tested before availability, so an oversized length is reported as such even when
  // the data is also cut short.
  if (length > MediaChunkPlaintext::kMaxJsonSectionBytes)
    return std::unexpected(
        fmt::format("{} length {} exceeds maximum {}", what, length, MediaChunkPlaintext::kMaxJsonSectionBytes));
  if (in.size() - pos < length) return std::unexpected(fmt::format("unexpected end of data reading {}", what));
  auto value = from_json(base::as_chars(in.subspan(pos, length)));
  if (!value) return std::unexpected(fmt::format("invalid {} JSON: {}", json_what, value.error().display()));
  pos += length;
  return std::move(*value);
}

}  // namespace

std::uint8_t MediaChunkPlaintext::envelope_version(const MediaChunkSections& sections) {
  // The highest need wins: rich extras together with a purpose give 3, not 2.
  if (sections.data_purpose) return 3;
  if (sections.rich) return 2;
  return 1;
}

std::expected<base::Bytes, ProtocolError> MediaChunkPlaintext::build(const MediaChunkSections& sections,
                                                                     base::ByteView encoded_chunk) {
  auto metadata = section_text(json_of(sections.media_metadata), "media metadata", " (thumbnail too large?)");
  if (!metadata) return std::unexpected(metadata.error());
  std::optional<std::string_view> type_name;
  if (sections.content_type) {
    type_name = core::content_type_name(*sections.content_type);
    if (type_name->size() > kMaxContentTypeBytes)
      return std::unexpected(ProtocolError::serialization(fmt::format(
          "content type string length {} exceeds maximum {}", type_name->size(), kMaxContentTypeBytes)));
  }
  auto rich = section_text(json_of(sections.rich), "rich extras");
  if (!rich) return std::unexpected(rich.error());
  auto purpose = section_text(json_of(sections.data_purpose), "data purpose");
  if (!purpose) return std::unexpected(purpose.error());

  std::uint8_t flags = 0;
  // Flags and size are gathered in one pass, before any byte is written. A 100-byte chunk with 300
  // bytes of metadata JSON and a 5-byte type name gives flags 0x03 and 1 + 100 + (4 + 300) + (1 +
  // 5) = 411 bytes.
  std::size_t size = 1 + encoded_chunk.size();
  auto count = [&](bool present, std::uint8_t flag, std::size_t bytes) {
    if (!present) return;
    flags |= flag;
    size += bytes;
  };
  // The size arguments are evaluated even for an absent section, hence the test before each
  // dereference.
  count(metadata->has_value(), HAS_MEDIA_METADATA, 4 + (*metadata ? (*metadata)->size() : 0));
  count(type_name.has_value(), HAS_CONTENT_TYPE, 1 + (type_name ? type_name->size() : 0));
  count(rich->has_value(), HAS_RICH_EXTRAS, 4 + (*rich ? (*rich)->size() : 0));
  count(purpose->has_value(), HAS_DATA_PURPOSE, 4 + (*purpose ? (*purpose)->size() : 0));
  base::Bytes out;
  out.reserve(size);
  out.push_back(flags);
  put_section(out, *metadata);
  if (type_name) {
    // The type name has a one-byte prefix, unlike the JSON sections; the 255 limit above keeps it
    // from being cut.
    out.push_back(static_cast<std::uint8_t>(type_name->size()));
    out.insert(out.end(), type_name->begin(), type_name->end());
  }
  put_section(out, *rich);
  put_section(out, *purpose);
  out.insert(out.end(), encoded_chunk.begin(), encoded_chunk.end());
  return out;
}

std::expected<MediaChunkPlaintext, std::string> MediaChunkPlaintext::parse(base::ByteView in) {
  if (in.empty()) return std::unexpected(std::string("empty media chunk plaintext"));
  const std::uint8_t flags = in[0];
  // The four known flags add up to 0x0F. A higher bit would announce a section of unknown length,
  // and the start of the chunk could no longer be found.
  if (flags > 0x0F) return std::unexpected(fmt::format("unknown media chunk flags 0x{:02x}", flags));
  std::size_t pos = 1;
  MediaChunkPlaintext out;
  if (flags & HAS_MEDIA_METADATA) {
    auto m = read_section<core::MediaMetadata>(in, pos, "metadata", "media metadata", core::MediaMetadata::from_json);
    if (!m) return std::unexpected(m.error());
    out.sections.media_metadata = std::move(*m);
  }
  if (flags & HAS_CONTENT_TYPE) {
    if (pos >= in.size()) return std::unexpected(std::string("unexpected end of data reading content type length"));
    const std::size_t length = in[pos++];
    if (in.size() - pos < length) return std::unexpected(std::string("unexpected end of data reading content type"));
    const std::string_view name = base::as_chars(in.subspan(pos, length));
    if (auto fault = base::utf8_fault(name); !fault.empty())
      return std::unexpected("invalid content type UTF-8: " + fault);
    out.sections.content_type = core::content_type_from_name(name);
    pos += length;
  }
  if (flags & HAS_RICH_EXTRAS) {
    auto r = read_section<core::MediaRichExtras>(in, pos, "rich extras", "rich extras", core::MediaRichExtras::from_json);
    if (!r) return std::unexpected(r.error());
    out.sections.rich = std::move(*r);
  }
  if (flags & HAS_DATA_PURPOSE) {
    auto d = read_section<core::DataPurpose>(in, pos, "data purpose", "data purpose", core::DataPurpose::from_json);
    if (!d) return std::unexpected(d.error());
    out.sections.data_purpose = std::move(*d);
  }
  // Whatever the cursor has not taken is the chunk. It is copied, so the caller may clear its
  // input once parse returns.
  out.chunk.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end());
  return out;
}

}  // namespace kestrane::file_transfer
