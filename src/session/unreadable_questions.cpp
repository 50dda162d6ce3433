// A pair whose messages stopped opening: the question to the peer, its
// answer, and the start again that only the answer can bring
// (unreadable_peers.h).

#include "base/log.h"
#include "protocol_api/message/reserved_markers.h"
#include "session/session_manager.h"
#include "session/unreadable_restart_records.h"

namespace kestrane::session {
namespace {

constexpr const char* kUnreadableTarget = "protocol::session";
constexpr std::string_view kDesyncWarning = "1:1 session torn down and re-advertised after an epoch desync";
constexpr std::string_view kUnreadableWarning =
    "1:1 session torn down and re-advertised: the peer's messages had stopped opening under it";

}  // namespace

void SessionManager::recover_session_after_desync(std::string_view peer) {
  note_unreadable_message(peer, UnreadableCause::EpochDesync);
}

void SessionManager::note_unreadable_message(std::string_view peer, UnreadableCause cause) {
  const std::int64_t now = run_clock_.now_ms();
  if (!unreadable_.failed(peer, cause, now)) return;
  // Asked while no start may come, the answer could change nothing.
  if (!know_restart_spacing(peer, now) || !unreadable_.start_allowed(peer, now)) return;
  ask_unreadable_peer(peer, cause, now);
}

bool SessionManager::know_restart_spacing(std::string_view peer, std::int64_t now_ms) {
  if (unreadable_.spacing_known(peer)) return true;
  auto stored = load_restart_spacing(ctx_, peer);
  if (!stored) {
    KLOG_WARN(kUnreadableTarget, "The spacing of the pair's starts cannot be read; not starting it again",
              {"peer_id", std::string(peer)}, {"error", stored.error().display()});
    return false;
  }
  unreadable_.take_spacing(peer, stored->value_or(RestartSpacing{}), now_ms);
  return true;
}

void SessionManager::ask_unreadable_peer(std::string_view peer, UnreadableCause cause, std::int64_t now_ms) {
  // The code of our session goes with it, as on every probe: the peer
  // judges our session by it as it judges its own.
  auto code = confirmation_code_text(around_, peer, ConfirmationFrame::Probe);
  if (!code) return;
  UnreadableChallenge challenge{};
  env_.random_bytes(challenge);
  std::string content(protocol::kConfirmProbeMarker);
  content += with_challenge(std::move(*code), challenge);
  // Spaced whether or not it leaves: a peer out of reach is not asked at every frame in its name.
  unreadable_.asked(peer, challenge, cause, now_ms);
  auto sent = around_.send_internal_message(peer, std::move(content), core::MessagePriority::High);
  if (!sent) {
    KLOG_DEBUG(kUnreadableTarget, "Question about the pair's session deferred", {"peer_id", std::string(peer)},
               {"error", sent.error().display()});
    return;
  }
  KLOG_INFO(kUnreadableTarget, "The peer's messages do not open under our session; asking the peer which it holds",
            {"peer_id", std::string(peer)},
            {"cause", cause == UnreadableCause::EpochDesync ? "epoch_desync" : "stopped_opening"});
}

void SessionManager::hear_unreadable_answer(std::string_view peer, const UnreadableChallenge& challenge,
                                            SessionProof proof) {
  const std::optional<UnreadableCause> cause = unreadable_.answered(peer, challenge);
  if (!cause) return;
  if (proof == SessionProof::Nothing) return;
  if (proof == SessionProof::Holds) {
    KLOG_INFO(kUnreadableTarget,
              "The peer holds our session: the frames in its name that did not open were not its own",
              {"peer_id", std::string(peer)});
    unreadable_.holds_ours(peer);
    return;
  }
  const std::int64_t now = run_clock_.now_ms();
  if (!know_restart_spacing(peer, now) || !unreadable_.start_allowed(peer, now)) return;
  KLOG_INFO(kUnreadableTarget, "The peer holds another session than ours; starting the pair again",
            {"peer_id", std::string(peer)});
  // Unless the peer hears of it the session stays, and the next question tries again.
  const bool reset = *cause == UnreadableCause::EpochDesync
                         ? reset_session(peer, kRekeyAfterDesync, kDesyncWarning, true)
                         : reset_session(peer, kRekeyAfterUnreadable, kUnreadableWarning, false);
  if (!reset) return;
  if (auto kept = persist_restart_spacing(ctx_, peer, unreadable_.restarted(peer, now)); !kept)
    KLOG_WARN(kUnreadableTarget, "Failed to keep the spacing of the pair's starts", {"peer_id", std::string(peer)},
              {"error", kept.error().display()});
}

}  // namespace kestrane::session
