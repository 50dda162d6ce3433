#pragma once

// The owners a core composes (core_parts.h), over the fakes and with no core
// around them: no lifecycle, no receive loop, no tick. A test of a module or
// an owner hands `parts.context` (or one owner) to the code it tests and
// drives the rest itself. Events reach `log` at once.

#include <memory>
#include <vector>

#include "base/fake_env.h"
#include "protocol/core_parts.h"
#include "protocol/protocol_fakes.h"

namespace kestrane::protocol::testing {

struct OwnerKit {
  // The modules are registered after the core's own routes, in the order
  // given, and told so.
  explicit OwnerKit(ProtocolConfig config = valid_config(), std::vector<std::shared_ptr<Module>> modules = {});
  // Over an Env the modules were built with.
  OwnerKit(std::shared_ptr<base::FakeEnv> env, ProtocolConfig config, std::vector<std::shared_ptr<Module>> modules);
  // With the modules made over the views of `parts.context`.
  OwnerKit(std::shared_ptr<base::FakeEnv> env, ProtocolConfig config, const ModuleMaker& make);
  OwnerKit(const OwnerKit&) = delete;
  OwnerKit& operator=(const OwnerKit&) = delete;

  // The run state the send road and the host-event road see.
  void set_run_state(RunState state);

  std::shared_ptr<base::FakeEnv> env;
  FakeFactory factory{*env};
  CoreParts parts;
  EventLog log;
};

}  // namespace kestrane::protocol::testing
