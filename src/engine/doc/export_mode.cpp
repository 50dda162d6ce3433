/*
 * Writes an export mode as debug text through a visitor with one overload per form. Updates,
 * UpdatesInRange and SnapshotAt print as records with a named field, ShallowSnapshot and StateOnly
 * as tuples, and Snapshot, which carries nothing, as its bare name.
 */
#include "engine/doc/export_mode.h"

#include "engine/common/debug.h"

namespace vorn {

void debug_fmt(DebugFmt& f, const ExportMode& m) {
  struct Visit {
    DebugFmt& f;
    void operator()(const ExportMode::Snapshot&) const { f.write("Snapshot"); }
    void operator()(const ExportMode::Updates& u) const { f.record("Updates").field("from", u.from).finish(); }
    void operator()(const ExportMode::UpdatesInRange& u) const {
      f.record("UpdatesInRange").field("spans", u.spans).finish();
    }
    void operator()(const ExportMode::ShallowSnapshot& s) const {
      f.tuple("ShallowSnapshot").field(s.frontiers).finish();
    }
    void operator()(const ExportMode::StateOnly& s) const { f.tuple("StateOnly").field(s.frontiers).finish(); }
    void operator()(const ExportMode::SnapshotAt& s) const {
      f.record("SnapshotAt").field("version", s.version).finish();
    }
  };
  std::visit(Visit{f}, m.variant());
}

}  // namespace vorn
