/*
 * Turns an export mode into a call on the document: the visitor picks the export method of the
 * form the mode holds and passes that form's versions or spans on. The method's bytes or error
 * come back unchanged, and VornDoc::export_ is the same route entered from the document.
 */
#include <variant>

#include "engine/doc/export_mode.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {

using kestrane::base::Bytes;

std::expected<Bytes, EncodeError> export_blob(VornDoc& doc, const ExportMode& mode) {
  struct Visit {
    // Held by reference, which lets the const call operators still call the document's exports.
    VornDoc& doc;
    std::expected<Bytes, EncodeError> operator()(const ExportMode::Snapshot&) const { return doc.export_snapshot(); }
    std::expected<Bytes, EncodeError> operator()(const ExportMode::Updates& m) const {
      return doc.export_updates(m.from);
    }
    std::expected<Bytes, EncodeError> operator()(const ExportMode::UpdatesInRange& m) const {
      return doc.export_updates_in_range(m.spans);
    }
    std::expected<Bytes, EncodeError> operator()(const ExportMode::ShallowSnapshot& m) const {
      return doc.export_shallow_snapshot(m.frontiers);
    }
    std::expected<Bytes, EncodeError> operator()(const ExportMode::StateOnly& m) const {
      return doc.export_state_only(m.frontiers);
    }
    std::expected<Bytes, EncodeError> operator()(const ExportMode::SnapshotAt& m) const {
      return doc.export_snapshot_at(m.version);
    }
  };
  return std::visit(Visit{doc}, mode.variant());
}

std::expected<Bytes, EncodeError> VornDoc::export_(const ExportMode& mode) { return export_blob(*this, mode); }

}  // namespace vorn
