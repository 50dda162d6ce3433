#pragma once

// The one message form two peers replicate documents with: a JSON object
// with the version "v" (always 1), the kind "k" and that kind's members,
// carried behind the marker "__DATA_V1__".
//
// The reader checks types only; lengths, names, base64 and hashes are the
// handlers' concern. A member given twice keeps its last value.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrane::data_sync {

// Largest blob a frame carries, in bytes before base64.
inline constexpr std::size_t kFrameBudget = 32768;

struct VersionsBody {
  bool reply = false;
  bool partial = false;
  std::map<std::string, std::string> docs;
  std::map<std::string, std::string> gone;
  std::optional<std::vector<std::string>> want;
  bool operator==(const VersionsBody&) const = default;
};
struct DeltaBody {
  std::string doc;
  std::string blob;
  bool operator==(const DeltaBody&) const = default;
};
struct SnapshotBody {
  std::string doc;
  std::string blob;
  bool operator==(const SnapshotBody&) const = default;
};
struct NeedSnapshotBody {
  std::string doc;
  bool operator==(const NeedSnapshotBody&) const = default;
};
struct NeedBlobBody {
  std::string hash;
  std::optional<std::string> to;
  bool operator==(const NeedBlobBody&) const = default;
};
struct BlobGoneBody {
  std::string hash;
  bool operator==(const BlobGoneBody&) const = default;
};
struct ChunkBody {
  std::string hash;
  std::uint32_t i = 0;
  std::uint32_t n = 0;
  std::string blob;
  bool operator==(const ChunkBody&) const = default;
};

using SyncBody =
    std::variant<VersionsBody, DeltaBody, SnapshotBody, NeedSnapshotBody, NeedBlobBody, BlobGoneBody, ChunkBody>;

// The frame text: {"v":1,"k":...} in the defined member order, compact.
std::string write_sync_frame(const SyncBody& body);
// The content that is sent: the marker, then the frame text.
std::string sync_content(const SyncBody& body);

// What the entry reads before the body: whether the text is one JSON value
// at all (an error text when not), whether it is an object, and "v" when it
// is written as a non-negative integer.
struct SyncEnvelope {
  bool object = false;
  std::optional<std::uint64_t> version;
};
std::expected<SyncEnvelope, std::string> read_sync_envelope(std::string_view frame);

// The body of a frame the envelope read accepted; a refusal names the
// missing member, the refused kind or the expected type.
std::expected<SyncBody, std::string> read_sync_body(std::string_view frame);

}  // namespace kestrane::data_sync
