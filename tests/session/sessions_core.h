#pragma once

// A protocol core built with the sessions module first among its modules,
// the module running on the fixture's clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/protocol_fakes.h"
#include "protocol_api/message/reserved_markers.h"
#include "session/sessions_module.h"

namespace kestrane::session::testing {

// Fills `out` with the module when the fixture builds its core; `after`
// are registered behind it.
inline protocol::testing::CoreFixture::ViewModuleMaker with_sessions_module(
    std::shared_ptr<SessionsModule>& out, std::vector<std::shared_ptr<protocol::Module>> after = {}) {
  return [&out, after = std::move(after)](const std::shared_ptr<base::FakeEnv>& env,
                                          protocol::ModuleContext& context) {
    out = std::make_shared<SessionsModule>(context.config(), *env, SessionViews::from(context));
    std::vector<std::shared_ptr<protocol::Module>> modules{out};
    modules.insert(modules.end(), after.begin(), after.end());
    return modules;
  };
}

// Hands the module a frame as the core's dispatch table does: `frame`
// (its sender replaced by `sender`) carrying `marker` and `body`, signed as
// admission proved it, arrived on `via`.
inline protocol::DispatchOutcome deliver_marked(SessionsModule& module,
                                                const std::string& sender, std::string_view marker,
                                                std::string_view body, core::Message frame, bool is_signed,
                                                std::optional<std::uint64_t> signed_timestamp,
                                                std::optional<core::TransportType> via) {
  frame.sender = protocol::testing::user(sender);
  frame.content = std::string(marker) + std::string(body);
  const std::string_view content = frame.content;
  const protocol::Inbound in{frame,
                             content,
                             content.substr(0, marker.size()),
                             content.substr(marker.size()),
                             via,
                             via ? static_cast<std::uint8_t>(*via) : std::uint8_t{255},
                             is_signed,
                             signed_timestamp,
                             false};
  return module.receive(in);
}

inline void deliver_key_package(SessionsModule& module, const std::string& sender,
                                std::string_view body, bool is_signed, std::optional<std::uint64_t> signed_timestamp) {
  (void)deliver_marked(module, sender, protocol::kKeyPackageMarker, body, protocol::testing::make_message(0),
                       is_signed, signed_timestamp, core::TransportType::Ble);
}

inline void deliver_welcome(SessionsModule& module, const std::string& sender,
                            std::string_view body) {
  (void)deliver_marked(module, sender, protocol::kSessionWelcomeMarker, body, protocol::testing::make_message(0),
                       true, std::nullopt, core::TransportType::Ble);
}

// A sealed one-to-one frame; `transport_code` as the wire names the carrier.
inline protocol::DispatchOutcome deliver_sealed(SessionsModule& module,
                                                const std::string& sender, std::string_view body,
                                                const core::Message& frame, std::uint8_t transport_code) {
  std::optional<core::TransportType> via;
  if (transport_code <= static_cast<std::uint8_t>(core::TransportType::Nostr))
    via = static_cast<core::TransportType>(transport_code);
  return deliver_marked(module, sender, protocol::kMlsEncMarker, body, frame, false, std::nullopt, via);
}

}  // namespace kestrane::session::testing
