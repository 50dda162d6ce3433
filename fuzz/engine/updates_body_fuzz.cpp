// An update body on arbitrary bytes, decoded and imported into an op log
// that already holds some history, then rolled back: an error value or a
// history that exports again; the rollback restores the export.

#include <cstddef>
#include <cstdint>

#include "engine/oplog/oplog.h"
#include "engine/oplog/updates_body.h"

namespace {

// A small history of two peers made once: map sets and text.
vorn::OpLog& base() {
  using namespace vorn;
  static OpLog* log = [] {
    auto* l = new OpLog(EngineArena{});
    ContainerIdx m = l->arena().register_container(ContainerID::root("m", ContainerType::map()));
    for (PeerID peer : {1u, 2u}) {
      Change c;
      c.id = {peer, 0};
      c.lamport = *l->dag().frontiers_to_next_lamport(l->dag().frontiers());
      c.deps = l->dag().frontiers();
      c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(static_cast<std::int64_t>(peer))}, 0, m});
      l->import_changes({c});
    }
    return l;
  }();
  return *log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  OpLog& log = base();
  kestrane::base::Bytes before;
  if (!export_updates_from(log, {}, before)) __builtin_trap();
  auto r = log.import_updates({data, size});
  if (r) {
    kestrane::base::Bytes after;
    if (!export_updates_from(log, {}, after)) __builtin_trap();
    log.rollback_import();
  }
  kestrane::base::Bytes again;
  if (!export_updates_from(log, {}, again) || again != before) __builtin_trap();
  return 0;
}
