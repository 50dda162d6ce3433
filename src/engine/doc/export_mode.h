#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"

namespace vorn {

class DebugFmt;
class VornDoc;

// What a document export is asked for; each form names its blob.
class ExportMode {
 public:
  // The whole history and the current state.
  struct Snapshot {};
  // Every change beyond `from`.
  struct Updates {
    VersionVector from;
  };
  // The changes, or parts of changes, inside the spans, in their order.
  struct UpdatesInRange {
    std::vector<IdSpan> spans;
  };
  // The history from the frontiers' common ancestor on.
  struct ShallowSnapshot {
    Frontiers frontiers;
  };
  // The state at the frontiers (the latest version when none) with the
  // least history that reaches it.
  struct StateOnly {
    std::optional<Frontiers> frontiers;
  };
  // The document as it was at a version.
  struct SnapshotAt {
    Frontiers version;
  };

  using Variant = std::variant<Snapshot, Updates, UpdatesInRange, ShallowSnapshot, StateOnly, SnapshotAt>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ExportMode(V v) : v_(std::move(v)) {}  // NOLINT: each form converts

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

void debug_fmt(DebugFmt& f, const ExportMode& m);

// The blob of the mode, written by the document's export of that form.
std::expected<kestrane::base::Bytes, EncodeError> export_blob(VornDoc& doc, const ExportMode& mode);

}  // namespace vorn
