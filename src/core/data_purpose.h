#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json_record.h"

namespace kestrane::core {

// What a media-path data transfer carries: an attachment (by content hash)
// or a document snapshot. JSON: {"p":"attachment","hash":…} / {"p":"snapshot","doc":…}.
struct DataPurpose {
  struct Attachment {
    std::string hash;
    bool operator==(const Attachment&) const = default;
  };
  struct Snapshot {
    std::string doc;
    bool operator==(const Snapshot&) const = default;
  };
  std::variant<Attachment, Snapshot> value;

  bool operator==(const DataPurpose&) const = default;

  // "p" first, then the variant's member.
  void serialize(base::json::Writer& w) const;
  // Object form (tag "p" anywhere, other members ignored) or array form
  // (tag first).
  static base::json::Result<DataPurpose> deserialize(base::json::Reader& r);
  // A whole text; only white space may follow the value.
  static base::json::Result<DataPurpose> from_json(std::string_view text);
  std::string to_json() const { return base::json::to_json(*this); }
};

}  // namespace kestrane::core
