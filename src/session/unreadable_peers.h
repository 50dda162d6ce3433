#pragma once

// Peers whose one-to-one messages stopped opening under the session this
// side holds with them. That may be the pair holding two sessions (both
// made one at once and a Welcome was lost, or one side started over
// unheard) or a peer that a commit moved on: then nothing but a new session
// brings their messages through. It may as well be frames that anyone who
// knows the two addresses makes in the peer's name: a frame's failure to
// open is a claim, never the peer's word. So a pair whose messages have
// failed for a while asks the peer, with a confirmation probe carrying a
// challenge, and starts again only when the peer's signed answer to that
// challenge carries the code of a session that is not ours
// (confirmation_code.h). Questions are spaced further apart while answers
// show the peer holds our session, and starts further apart each time; the
// spacing of starts is kept on disk (unreadable_restart_records.h), so that
// neither the peer nor a stranger makes this side churn its session. Only a
// peer this side holds a session with reaches the table (without one its
// frames fail before any key is tried), and the table is bounded: a peer
// pushed out is asked afresh and its starts' spacing read back from disk.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "session/peer_table_lru.h"

namespace kestrane::session {

// The peer is asked once its messages have failed this long and this
// often, none opening in between.
inline constexpr std::int64_t kUnreadableSpanMs = 120'000;
inline constexpr std::uint32_t kUnreadableFailures = 3;
// The wait after a question before the next: 5 minutes, doubling with
// each, up to an hour; it starts over with the next session.
inline constexpr std::int64_t kUnreadableQuestionSpacingSecs = 300;
inline constexpr std::int64_t kUnreadableQuestionSpacingMaxSecs = 3'600;
// The wait after a start before the next may come: 30 minutes, doubling
// with each, up to 8 hours.
inline constexpr std::int64_t kUnreadableRestartSpacingSecs = 1'800;
inline constexpr std::int64_t kUnreadableRestartSpacingMaxSecs = 28'800;
inline constexpr std::size_t kUnreadablePeersCapacity = 1'000;
inline constexpr std::size_t kUnreadableChallengeBytes = 16;

using UnreadableChallenge = std::array<std::uint8_t, kUnreadableChallengeBytes>;

// Why the peer is asked: its messages stopped opening, or one named an
// epoch of the session this side never reached (read from a header nothing
// authenticates, so it is asked at once but acted on only as any question).
enum class UnreadableCause : std::uint8_t { StoppedOpening, EpochDesync };

// When the peer's starts may come, as kept across restarts.
struct RestartSpacing {
  std::uint32_t starts = 0;
  // Run clock (base/run_clock.h): wall time as the run began, carried on.
  std::int64_t next_start_ms = 0;
};

class UnreadablePeers {
 public:
  // A message of the peer did not open at `now_ms` (run clock); true when
  // the peer is due to be asked.
  bool failed(std::string_view peer, UnreadableCause cause, std::int64_t now_ms);
  // The question carrying `challenge` went to the peer at `now_ms`.
  void asked(std::string_view peer, const UnreadableChallenge& challenge, UnreadableCause cause, std::int64_t now_ms);
  // An answer of the peer's echoing `challenge`: the cause of the question
  // it answers, which is spent, or nothing when no question of that
  // challenge is out (a copy, a late answer, or none of ours).
  std::optional<UnreadableCause> answered(std::string_view peer, base::ByteView challenge);
  // The answer showed the peer holds our session: the failures were not
  // its own, and count afresh.
  void holds_ours(std::string_view peer);
  // A message of the peer opened: its failures count afresh.
  void opened(std::string_view peer);
  // The session with the peer went or was replaced: its failures and its
  // questions count afresh, the spacing of its starts stays.
  void session_changed(std::string_view peer);

  // Whether the spacing of the peer's starts was read from disk (or
  // written) in this run; `take_spacing` takes in what disk holds.
  bool spacing_known(std::string_view peer) const;
  void take_spacing(std::string_view peer, const RestartSpacing& stored, std::int64_t now_ms);
  bool start_allowed(std::string_view peer, std::int64_t now_ms) const;
  // The pair started again at `now_ms`: the spacing to keep.
  RestartSpacing restarted(std::string_view peer, std::int64_t now_ms);

 private:
  struct Entry {
    // The first failure since a message last opened; none while nothing fails.
    std::int64_t failing_since_ms = 0;
    std::uint32_t failures = 0;
    std::optional<UnreadableChallenge> challenge;
    UnreadableCause cause = UnreadableCause::StoppedOpening;
    std::int64_t next_question_ms = 0;
    std::uint32_t questions = 0;
    bool spacing_known = false;
    RestartSpacing spacing;
  };
  PeerTableLru<Entry> peers_{kUnreadablePeersCapacity};
};

}  // namespace kestrane::session
