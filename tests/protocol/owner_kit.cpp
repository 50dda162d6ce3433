/*
 * Builds a core's owners for a test: the config is validated, `parts` is made over the fakes, the
 * modules are registered, and last `log` starts to listen. An invalid config or a refused
 * registration throws, so a test never runs on a half-built kit.
 */
#include "protocol/owner_kit.h"

#include <stdexcept>

namespace kestrane::protocol::testing {

namespace {

ProtocolConfig checked(ProtocolConfig config) {
  if (auto r = config.validate(); !r) throw std::runtime_error(r.error().display());
  return config;
}

}  // namespace

OwnerKit::OwnerKit(ProtocolConfig config, std::vector<std::shared_ptr<Module>> modules)
    : OwnerKit(std::make_shared<base::FakeEnv>(), std::move(config), std::move(modules)) {}

OwnerKit::OwnerKit(std::shared_ptr<base::FakeEnv> e, ProtocolConfig config,
                   std::vector<std::shared_ptr<Module>> modules)
    : env(std::move(e)), parts(checked(std::move(config)), env, factory) {
  if (auto r = parts.register_modules(std::move(modules)); !r) throw std::runtime_error(r.error().display());
  parts.events.on_event(log.listener());
}

// The maker is called in the body because it needs `parts.context`, which exists only once `parts`
// is built.
OwnerKit::OwnerKit(std::shared_ptr<base::FakeEnv> e, ProtocolConfig config, const ModuleMaker& make)
    : env(std::move(e)), parts(checked(std::move(config)), env, factory) {
  if (auto r = parts.register_modules(make(parts.context)); !r) throw std::runtime_error(r.error().display());
  parts.events.on_event(log.listener());
}

void OwnerKit::set_run_state(RunState state) { parts.shared->lock_or_recover()->run_state = state; }

}  // namespace kestrane::protocol::testing
