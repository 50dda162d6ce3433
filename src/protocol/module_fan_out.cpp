// The core's calls into every registered module: peer edges, the tick and
// restore, each in registration order.

#include <exception>

#include "base/log.h"
#include "persistence/read_gate.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

// Calls the modules one after another on this thread, so a module sees the edge only after those
// registered before it have returned.
void ProtocolCore::fan_out_peer_edge(PeerEdge edge, const std::string& peer) {
  for (const auto& module : modules_.modules()) module->peer_edge(edge, peer, module_context_);
}

// One module's failure does not keep later ones from their tick. If the second and third of three
// fail, both are logged and the second's error is returned.
std::expected<void, ProtocolError> ProtocolCore::tick_modules() {
  std::optional<ProtocolError> first_error;
  for (const auto& module : modules_.modules()) {
    auto r = module->tick(module_context_);
    if (r) continue;
    KLOG_WARN(kProtocolTarget, "Module tick failed; the tick goes on", {"module", std::string(module->name())},
              {"error", r.error().display()});
    // Comes after the log line because the move empties the error that the log reads.
    if (!first_error) first_error = std::move(r.error());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

// Stops at the first failure, unlike the tick. The rollbacks are only collected here; running them
// is left to the caller.
std::expected<void, ProtocolError> ProtocolCore::restore_modules(std::uint64_t& pool,
                                                                 std::vector<std::function<void()>>& rollbacks) {
  for (const auto& module : modules_.modules()) {
    persistence::DeleteBudget share = persistence::DeleteBudget::from_counter(pool);
    ModuleRestore restored = module->restore(share, module_context_);
    // Kept before the result is checked, so a module that fails halfway still has its own rollback
    // in the list.
    if (restored.rollback) rollbacks.push_back(std::move(restored.rollback));
    if (!restored.result) return std::unexpected(std::move(restored.result.error()));
  }
  return {};
}

// --- Lifecycle.
void ProtocolCore::fan_out_started() {
  for (const auto& module : modules_.modules()) module->started(module_context_);
}

// Closes in registration order, not in reverse: a module closes before those registered after it.
void ProtocolCore::close_modules() {
  for (const auto& module : modules_.modules()) module->closing(module_context_);
}

}  // namespace kestrane::protocol
