// Presence the relay and the Reticulum gateway report about peers, handed to
// the session layer, and the list of peers the host should ask them about.

#include "ffi/kestrane_handle.h"
#include "session/sessions_module.h"

namespace kestrane::ffi {

void Kestrane::internet_peer_presence(std::string peer_id, bool online, std::optional<std::uint64_t> last_seen_ms) {
  if (peer_id.empty()) return;
  auto inner = lock_inner_recovering();
  if (auto* layer = session_layer()) layer->resend_welcome_on_presence(peer_id, online, last_seen_ms, false);
}

void Kestrane::reticulum_peer_presence(std::string peer_id, bool online, std::optional<std::uint64_t> last_seen_ms) {
  if (peer_id.empty()) return;
  auto inner = lock_inner_recovering();
  if (auto* layer = session_layer()) layer->resend_welcome_on_presence(peer_id, online, last_seen_ms, true);
}

std::vector<std::string> Kestrane::internet_presence_watchlist() {
  auto inner = lock_inner_recovering();
  auto* layer = session_layer();
  return layer ? layer->presence_watchlist() : std::vector<std::string>{};
}

std::vector<std::string> Kestrane::reticulum_presence_watchlist() { return internet_presence_watchlist(); }

}  // namespace kestrane::ffi
