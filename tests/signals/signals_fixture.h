#pragma once

// The signals module over a real core's context: sends go down the core's
// internal send road to the fake transport sender, events to the core's listener.

#include <memory>
#include <string>
#include <string_view>

#include "protocol/protocol_fakes.h"
#include "signals/signals_module.h"

namespace kestrane::signals::testing {

inline protocol::ProtocolConfig plaintext_config() {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.encryption.enabled = false;
  c.encryption.require_encryption = false;
  return c;
}

struct SignalsCore {
  explicit SignalsCore(protocol::ProtocolConfig config = plaintext_config())
      : f(std::move(config), [this](const std::shared_ptr<base::FakeEnv>& env, protocol::ModuleContext& context)
                                 -> std::vector<std::shared_ptr<protocol::Module>> {
          module = std::make_shared<SignalsModule>(*env, SignalsViews::from(context));
          return {module};
        }) {}

  protocol::testing::FakeTransportSender& tm() { return *f.factory.transports; }
  // Content under one of the module's markers, as if it came past admission from `sender`.
  protocol::DispatchOutcome receive(std::string_view marker, std::string_view body, const std::string& sender) {
    core::Message m = protocol::testing::make_message(1, "alice");
    m.sender = protocol::testing::user(sender);
    m.content = std::string(marker) + std::string(body);
    const std::string_view content = m.content;
    const protocol::Inbound in{m, content, content.substr(0, marker.size()), content.substr(marker.size()), {}, 255,
                               true, {}, false};
    return module->receive(in);
  }

  std::shared_ptr<SignalsModule> module;
  protocol::testing::CoreFixture f;
};

}  // namespace kestrane::signals::testing
