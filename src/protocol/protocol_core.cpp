/*
 * Builds the protocol object and takes it down. Both ways of creating it validate the config,
 * construct the owners and only then make and register the modules, because modules are made over
 * the owners' context; an error on the way is returned in place of a core. Destruction writes what
 * is still only in memory before the modules close.
 */
#include "protocol/protocol_core.h"

#include "base/log.h"

namespace kestrane::protocol {

std::expected<std::unique_ptr<ProtocolCore>, ProtocolError> ProtocolCore::create(
    ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory,
    std::vector<std::shared_ptr<Module>> modules) {
  // The context goes unused because these modules already exist. The list is moved out, so this
  // maker can serve one call only.
  return create(std::move(config), std::move(env), factory, [&](ModuleContext&) { return std::move(modules); });
}

std::expected<std::unique_ptr<ProtocolCore>, ProtocolError> ProtocolCore::create(ProtocolConfig config,
                                                                                std::shared_ptr<base::Env> env,
                                                                                ComponentFactory& factory,
                                                                                const ModuleMaker& make) {
  if (auto r = config.validate(); !r) return std::unexpected(std::move(r.error()));
  std::unique_ptr<ProtocolCore> core(new ProtocolCore(std::move(config), std::move(env), factory));
  if (auto r = core->parts_.register_modules(make(core->parts_.context)); !r)
    return std::unexpected(std::move(r.error()));
  return core;
}

ProtocolCore::ProtocolCore(ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory)
    : parts_(std::move(config), std::move(env), factory) {}

ProtocolCore::~ProtocolCore() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    if (parts_.installation.protocol_state_store()) {
      parts_.messages.persist_lamport();
      // As at stop: the marks of what the stored set holds go.
      if (parts_.seen.changes() == 0 || parts_.seen.persist(parts_.installation.persist_context()))
        parts_.handover->seen_set_written();
    }
    close_modules();
  } catch (const std::exception& e) {
    KLOG_WARN(kProtocolTarget, "Final protocol-state flush failed", {"error", e.what()});
  } catch (...) {
    KLOG_WARN(kProtocolTarget, "Final protocol-state flush failed");
  }
}

std::expected<RunState, ProtocolError> ProtocolCore::run_state() { return parts_.run_state(); }

}  // namespace kestrane::protocol
