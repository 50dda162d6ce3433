/*
 * Binds the send road's callbacks to the core's owners. Nothing is read while binding: run state,
 * stores, MLS readiness and the sealer are looked up when a callback runs, so the road sees their
 * state at that moment.
 */
#include "protocol/send_surroundings.h"

#include "protocol/control_signing.h"

namespace kestrane::protocol {

delivery::SendRoad::Surroundings send_surroundings(SendRoadNeighbours n) {
  delivery::SendRoad::Surroundings around;
  // The captures bind to the owners that the references in `n` name, not to `n` itself, which is
  // gone once this function returns.
  around.emit = [&events = n.events](ProtocolEvent e) { events.emit(std::move(e)); };
  around.emit_checked = [&shared = n.shared](ProtocolEvent e) -> std::expected<void, ProtocolError> {
    auto g = shared.lock();
    if (!g) return std::unexpected(std::move(g.error()));
    g->deliver_event(std::move(e));
    return {};
  };
  around.emit_taking_over = [&shared = n.shared](ProtocolEvent e) -> std::optional<ProtocolError> {
    std::optional<ProtocolError> error;
    auto g = shared.lock();
    if (g) {
      g->deliver_event(std::move(e));
      return error;
    }
    // The first attempt failed, so `g` holds an error and `e` is still unmoved. The event goes out
    // through the recovered lock and the caller still learns of the failure, where emit_checked
    // drops the event.
    error = std::move(g.error());
    auto recovered = shared.lock_or_recover();
    recovered.deliver_event(std::move(e));
    return error;
  };
  around.running = [&shared = n.shared]() -> std::expected<bool, ProtocolError> {
    auto g = shared.lock();
    if (!g) return std::unexpected(std::move(g.error()));
    return (*g)->run_state == RunState::Running;
  };
  around.persist_context = [&installation = n.installation] { return installation.persist_context(); };
  around.mls_ready = [&installation = n.installation] { return installation.has_mls(); };
  around.sign = [&installation = n.installation, &peers = n.peers, &modules = n.modules](core::Message& m) {
    return sign_control_message(m, installation, peers, modules.sealer());
  };
  around.sign_ack = [&installation = n.installation](core::Message& m, bool by_session) {
    return sign_acknowledgement(m, installation, by_session);
  };
  around.ack_signature = [&installation = n.installation](const core::Message& m) {
    return acknowledgement_from_sender(m, installation);
  };
  return around;
}

}  // namespace kestrane::protocol
