#pragma once

// Two cores with the file-transfer module, linked in memory: every frame one
// side's transports accept waits in the other's inbound queue until `shuttle`
// hands it over. Sealed pairs run MLS and the session layer with a confirmed
// session from A to B.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_transfer/file_transfer_module.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/ports/document_carriage.h"
#include "session/sessions_core.h"
#include "session/session_manager.h"
#include "protocol_api/message/reserved_markers.h"
#include "testing/memory_stores.h"

namespace kestrane::file_transfer::testing {

inline protocol::ProtocolConfig transfer_config(std::string user, bool sealed, bool require_encryption) {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.user_id = std::move(user);
  c.encryption.enabled = sealed || require_encryption;
  c.encryption.require_encryption = require_encryption;
  c.encryption.queue_when_session_not_ready = sealed;
  c.encryption.decrypt_failure_recovery = true;
  return c;
}

// A data layer that takes every marked transfer and records what ends them.
class RecordingCarriedReceiver final : public protocol::Module, public protocol::CarriedTransferReceiver {
 public:
  struct Failure {
    std::string sender;
    core::DataPurpose purpose;
    std::string reason;
  };
  std::vector<Failure> failures;
  std::vector<base::Bytes> received;

  std::string_view name() const override { return "recording_carried_receiver"; }
  protocol::DispatchOutcome receive(const protocol::Inbound&) override {
    return protocol::DispatchOutcome::consumed();
  }
  protocol::CarriedTransferReceiver* carried_transfer_receiver() override { return this; }
  protocol::CarriedAdmission admit_carried_transfer(const std::string&, const core::DataPurpose&,
                                                    std::uint64_t) override {
    return protocol::CarriedAdmission::Admitted;
  }
  void carried_chunk_arrived(const std::string&, const core::DataPurpose&) override {}
  void receive_carried_transfer(const std::string&, const core::DataPurpose&, base::Bytes bytes) override {
    received.push_back(std::move(bytes));
  }
  void on_data_transfer_failed(const std::string& sender, const core::DataPurpose& purpose,
                               std::string_view reason) override {
    failures.push_back({sender, purpose, std::string(reason)});
  }
};

// The stores an end's MLS initialisation attaches, kept across its restarts.
struct TransferStores {
  std::shared_ptr<kestrane::testing::MemoryMlsStorage> mls = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> state =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
};

struct TransferEnd {
  base::FakeEnv module_env;
  // Sealing ends always have stores; a plain end only when given some.
  std::shared_ptr<TransferStores> stores;
  std::shared_ptr<FileTransferModule> files;
  std::shared_ptr<session::SessionsModule> layer;
  std::shared_ptr<RecordingCarriedReceiver> data_layer = std::make_shared<RecordingCarriedReceiver>();
  protocol::testing::CoreFixture f;

  TransferEnd(std::string user, bool sealed, std::size_t skew, bool require_encryption = false,
              std::shared_ptr<TransferStores> kept = nullptr)
      : stores(sealed && !kept ? std::make_shared<TransferStores>() : std::move(kept)),
        f(transfer_config(user, sealed, sealed || require_encryption),
          [&](const std::shared_ptr<base::FakeEnv>& env, protocol::ModuleContext& context) {
            std::vector<std::shared_ptr<protocol::Module>> modules;
            // Only a sealing end has the sessions module, registered ahead of the transfers.
            if (sealed) {
              layer = std::make_shared<session::SessionsModule>(context.config(), *env,
                                                                session::SessionViews::from(context));
              modules.push_back(layer);
            }
            files = std::make_shared<FileTransferModule>(module_env, context.config(), FileTransferViews::from(context));
            modules.push_back(files);
            modules.push_back(data_layer);
            return modules;
          }) {
    std::vector<std::uint8_t> skip(skew);
    f.env->random_bytes(skip);
    module_env.random_bytes(skip);
    if (stores && !f.core->initialize_mls(stores->mls, stores->state)) throw std::runtime_error("initialize_mls");
    if (sealed) {
      session::SessionSettings settings = session::SessionSettings::from_config(f.core->owners().config);
      settings.auto_key_exchange = settings.encryption_enabled = true;
      layer->sessions().set_settings(settings);
    }
  }
  protocol::testing::FakeTransportSender& tm() { return *f.factory.transports; }
  protocol::ModuleContext& ctx() { return f.core->owners().context; }
  const std::string& id() const { return f.core->owners().installation.local_user_id(); }
  const core::Message& last_sent(std::string_view marker) const {
    const core::Message* found = nullptr;
    for (const auto& m : f.factory.transports->sent)
      if (m.content.starts_with(marker)) found = &m;
    if (!found) throw std::runtime_error("nothing sent with the marker");
    return *found;
  }
  // Moves the module's clock and the core's together.
  void advance_ms(std::int64_t ms) {
    module_env.advance_ms(ms);
    f.env->advance_ms(ms);
  }
};

struct TransferPair {
  std::unique_ptr<TransferEnd> a, b;
  std::vector<core::Message> to_b;  // frames A's transports accepted, not yet handed over
  std::vector<core::Message> to_a;
  std::vector<core::Message> wire;  // every frame A sent, for inspection

  // A sealed pair starts with A's side of the session confirmed unless
  // `establish` is false: then neither holds a session.
  // A plain B keeps stores when `b_stores` says so.
  explicit TransferPair(bool sealed, protocol::TransportType kind = protocol::TransportType::Internet,
                        bool establish = true, bool b_stores = false)
      : a(std::make_unique<TransferEnd>("alice", sealed, 0)),
        b(std::make_unique<TransferEnd>("bob", sealed, 7, false,
                                        b_stores ? std::make_shared<TransferStores>() : nullptr)) {
    link(*b, kind);
    b->tm().on_accepted = [this](const core::Message& m, protocol::TransportType) { to_a.push_back(m); };
    link(*a, kind);
    a->tm().on_accepted = [this](const core::Message& m, protocol::TransportType) {
      to_b.push_back(m);
      wire.push_back(m);
    };
    if (sealed && establish) confirm();
    a->f.start();
    b->f.start();
    a->f.log.clear();
    b->f.log.clear();
    to_a.clear();
    to_b.clear();
    wire.clear();
  }

  static void link(TransferEnd& e, protocol::TransportType kind) {
    e.f.add_transport(kind);
    e.tm().carrier = kind;
  }

  // A new A under the same id (a restart without its tables), on `kind`.
  void restart_a(protocol::TransportType kind) {
    a = std::make_unique<TransferEnd>("alice", false, 11);
    link(*a, kind);
    a->tm().on_accepted = [this](const core::Message& m, protocol::TransportType) {
      to_b.push_back(m);
      wire.push_back(m);
    };
    a->f.start();
    to_b.clear();
    to_a.clear();
  }

  // A new plain B over the stores it had (a restart), on `kind`.
  void restart_b(protocol::TransportType kind) {
    b = std::make_unique<TransferEnd>("bob", false, 13, false, b->stores);
    link(*b, kind);
    b->tm().on_accepted = [this](const core::Message& m, protocol::TransportType) { to_a.push_back(m); };
    b->f.start();
    to_b.clear();
    to_a.clear();
  }

  // A's key package reaches B, B's Welcome reaches A: A's side is confirmed.
  void confirm() {
    if (!a->layer->sessions().send_key_package(b->id(), false)) throw std::runtime_error("key package");
    const std::string kp_marker(protocol::kKeyPackageMarker);
    const core::Message& kp = a->last_sent(kp_marker);
    ::kestrane::session::testing::deliver_key_package(*b->layer, a->id(), std::string_view(kp.content).substr(kp_marker.size()), true, std::nullopt);
    const std::string_view welcome_marker = "__MLS_WELCOME__";
    const core::Message& welcome = b->last_sent(welcome_marker);
    ::kestrane::session::testing::deliver_welcome(*a->layer, b->id(), std::string_view(welcome.content).substr(welcome_marker.size()));
    const core::Message& reply = b->last_sent(kp_marker);
    ::kestrane::session::testing::deliver_key_package(*a->layer, b->id(), std::string_view(reply.content).substr(kp_marker.size()), true,
                                 std::nullopt);
  }

  // Hands every waiting frame over both ways, each side reading its inbound
  // queue, until nothing moves; with `drop_to_b` A's frames are lost.
  void shuttle(bool drop_to_b = false) {
    for (int round = 0; round < 10'000 && (!to_b.empty() || !to_a.empty()); ++round) {
      for (auto& m : std::exchange(to_b, {}))
        if (!drop_to_b) feed(*b, m, a->id());
      while (b->f.core->receive_message()) {
      }
      for (auto& m : std::exchange(to_a, {})) feed(*a, m, b->id());
      while (a->f.core->receive_message()) {
      }
    }
  }
  // Shuttles and ticks A (its pump) until no frame moves.
  void run(int ticks = 100'000) {
    for (int i = 0; i < ticks; ++i) {
      shuttle();
      (void)a->f.core->process_tick();
      if (to_b.empty() && to_a.empty()) break;
    }
  }
  static void feed(TransferEnd& to, core::Message m, const std::string& from) {
    m.transport_peer_id = from;
    to.tm().inbound.emplace_back(to.tm().carrier, std::move(m));
  }
};

}  // namespace kestrane::file_transfer::testing
