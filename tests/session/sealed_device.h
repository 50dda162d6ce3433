#pragma once

// A protocol core with MLS and the session layer installed, over a fake
// BLE transport, configured to seal and to queue until a session is ready.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_fakes.h"
#include "session/sessions_core.h"
#include "testing/memory_stores.h"

namespace kestrane::session::testing {

inline protocol::ProtocolConfig sealing_config() {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  c.encryption.queue_when_session_not_ready = true;
  return c;
}

struct SealedDevice {
  std::shared_ptr<SessionsModule> layer;
  protocol::testing::CoreFixture f{sealing_config(), with_sessions_module(layer)};
  // `skew` moves the fake randomness along, so that two devices differ.
  explicit SealedDevice(std::size_t skew) {
    std::vector<std::uint8_t> skip(skew);
    f.env->random_bytes(skip);
    f.add_transport(protocol::TransportType::Ble);
    auto secure = std::make_shared<kestrane::testing::MemoryMlsStorage>();
    auto state = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
    if (!f.core->initialize_mls(secure, state)) throw std::runtime_error("initialize_mls");
    SessionSettings settings = SessionSettings::from_config(f.core->owners().config);
    settings.auto_key_exchange = settings.encryption_enabled = true;
    layer->sessions().set_settings(settings);
  }
  const std::string& id() const { return f.core->owners().installation.local_user_id(); }
  // The content after the marker of every sent message that carries it.
  std::vector<const core::Message*> sent_with(std::string_view marker) const {
    std::vector<const core::Message*> out;
    for (const auto& m : f.factory.transports->sent)
      if (m.content.starts_with(marker)) out.push_back(&m);
    return out;
  }
};

}  // namespace kestrane::session::testing
