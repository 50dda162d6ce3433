#pragma once

// The bytes of a received file in the parts they were held in (its chunks
// as they arrived, or the pieces the hand-over ledger kept), so that raising
// the file copies none of them: the host's text holds their base64, written
// once where that text goes (ffi/event_json.h). Copies share the parts,
// which no one changes once they are here; the last owner to let go wipes
// them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/json_record.h"

namespace kestrane::protocol::event {

class FileData {
 public:
  FileData() = default;
  explicit FileData(std::vector<base::Bytes> parts);

  const std::vector<base::Bytes>& parts() const;
  std::uint64_t size() const;
  bool empty() const { return size() == 0; }
  // The bytes in one buffer, a copy.
  base::Bytes joined() const;
  // The parts for a new owner: moved when this is their only owner, else
  // copied; this is empty afterwards.
  std::vector<base::Bytes> take_parts();
  void clear() { parts_.reset(); }

  // The base64 text of the bytes: its length, and the text written into
  // `out`, which has room for that many characters.
  std::size_t base64_size() const;
  void write_base64(char* out) const;

  // As a JSON string of base64; read back as one part.
  void serialize(base::json::Writer& w) const;
  static base::json::Result<FileData> deserialize(base::json::Reader& r);

  // The same bytes, however they are parted.
  bool operator==(const FileData& other) const;

 private:
  std::shared_ptr<std::vector<base::Bytes>> parts_;
};

}  // namespace kestrane::protocol::event
