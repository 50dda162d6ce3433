#pragma once

// The DAG's begin of an import's rollback record, apart from vorn_dag.h so
// that only the op log, whose one body begins the record, compiles it.

#include <memory>

#include "engine/oplog/vorn_dag.h"

namespace vorn {

[[gnu::always_inline]] inline void VornDag::begin_rollback() {
  // The record of the last import is filled again: its versions keep
  // their room, so a small import allocates none for them.
  if (!rollback_log_) rollback_log_ = std::make_unique<DagRollbackLog>();
  DagRollbackLog& log = *rollback_log_;
  // A discard or rollback empties the node lists; an open record replaced
  // may still hold some.
  if (rollback_open_) {
    log.saved_nodes.clear();
    log.marked_nodes.clear();
    log.cut_nodes.clear();
  }
  log.dep_point_events.clear();
  log.frontiers = frontiers_;
  log.start_vv = vv_;
  // A history built in memory, complete and with no transaction open,
  // holds none of these, and neither does the record it filled last.
  const bool rare = !unparsed_vv_.empty() || !shallow_root_frontiers_.empty() ||
                    !shallow_root_frontiers_deps_.empty() || !shallow_root_vv_.empty() || pending_txn_node_;
  if (rare || log.holds_rare) [[unlikely]]
    save_rare_state(log, rare);
  rollback_open_ = true;
  recording_ = !vv_.empty();
}

}  // namespace vorn
