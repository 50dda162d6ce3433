/*
 * Carries a username lookup from request to its UsernameResolved event. A name waits in pending_
 * until its query is minted, then moves to open_ under the query id, where arriving records add,
 * replace or retract claims by author. Emitting removes the resolution before raising the event,
 * so a second emission for the same id does nothing. Time-outs and stop answer whatever is left,
 * with an empty result for names that never got a query.
 */
#include "nostr_discovery/username_resolutions.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/address_text.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/log.h"
#include "core/username.h"
#include "protocol_api/event/group_events.h"

namespace kestrane::nostr_discovery {
namespace {

constexpr const char* kResolutionsLogTarget = "protocol::nostr_discovery";

// Stops at the maximum, since wrapping to 0 would report that nothing was rejected or truncated.
void add_saturating(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

// The first test keeps the unsigned subtraction from wrapping; an age of exactly the time-out is
// not yet due.
bool older_than_timeout(std::uint64_t now, std::uint64_t since) {
  return now > since && now - since > kUsernameLookupTimeoutNs;
}

}  // namespace

UsernameResolutions::UsernameResolutions(std::shared_ptr<base::Env> env, NostrTransportLookup nostr,
                                         std::function<bool()> running, EventSink events)
    : env_(std::move(env)), nostr_(std::move(nostr)), running_(std::move(running)), events_(std::move(events)) {}

void UsernameResolutions::raise(protocol::event::UsernameResolved event) const {
  if (events_) events_(protocol::ProtocolEvent(std::move(event)));
}

// Returns true when a new lookup was queued and false when one for the same normalised name is
// already under way, whose answer then serves both requests.
std::expected<bool, protocol::ProtocolError> UsernameResolutions::resolve_username(std::string_view text) {
  auto username = core::normalize_username(text);
  if (!username)
    return std::unexpected(
        protocol::ProtocolError::invalid_argument("Not a resolvable username: " + username.error().display()));
  auto nostr = nostr_ ? nostr_() : nullptr;
  if (!nostr || !nostr->username_discovery_allowed())
    return std::unexpected(protocol::ProtocolError::invalid_config(std::string(kUsernameDiscoveryDisabled)));
  if (!running_ || !running_()) return std::unexpected(protocol::ProtocolError::not_started());
  if (pending_.contains(*username)) return false;
  // open_ is keyed by query id, so finding a name takes a scan.
  for (const auto& [_, r] : open_)
    if (r.username == *username) return false;
  // Queued before pending_ is touched, so a refused lookup leaves no entry that would later time
  // out and raise an empty answer.
  switch (nostr->queue_username_lookup(*username)) {
    case transport::UsernameLookupQueued::AlreadyQueued: return false;
    case transport::UsernameLookupQueued::NotAllowed:
      return std::unexpected(protocol::ProtocolError::invalid_config("Username discovery is disabled"));
    case transport::UsernameLookupQueued::Full:
      return std::unexpected(
          protocol::ProtocolError::invalid_state("Too many username lookups in flight; retry shortly"));
    case transport::UsernameLookupQueued::Queued: break;
  }
  pending_[*username] = env_->monotonic_ns();
  return true;
}

void UsernameResolutions::note_discovery_query_minted(const std::string& query_id, const std::string& username) {
  // The erase doubles as the check that the request is still waiting. A query minted after its
  // name timed out must not open a resolution, or the request would be answered twice.
  if (pending_.erase(username) == 0) {
    KLOG_DEBUG(kResolutionsLogTarget, "Discovery query minted for an already-answered request; not accumulating");
    return;
  }
  if (open_.size() >= kMaxOpenResolutions) {
    auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
      return a.second.minted_at_ns < b.second.minted_at_ns;
    });
    // The oldest resolution is answered early with what it has, not discarded. Its id is copied
    // because emitting erases the entry that owns it.
    emit_username_resolution(std::string(oldest->first));
  }
  // emplace leaves an existing entry alone, so without this flush the new resolution would be lost
  // and its records credited to the old name.
  if (open_.contains(query_id)) {
    KLOG_WARN(kResolutionsLogTarget, "Discovery query id collision; flushing the resolution it displaces",
              {"query_id", query_id});
    emit_username_resolution(query_id);
  }
  Resolution r;
  r.username = username;
  // The time-out starts afresh here; time spent in pending_ does not count.
  r.minted_at_ns = env_->monotonic_ns();
  open_.emplace(query_id, std::move(r));
}

void UsernameResolutions::emit_username_resolution(const std::string& query_id) {
  auto it = open_.find(query_id);
  if (it == open_.end()) return;
  // Taken out before the event is raised, so a sink that calls back in finds the resolution
  // already gone.
  Resolution r = std::move(it->second);
  open_.erase(it);
  protocol::event::UsernameResolved event;
  event.username = std::move(r.username);
  for (const auto& [author, record] : r.claims)
    event.claims.push_back({base::encode_address(record.address), base::base64_encode(record.pubkey),
                            static_cast<std::int64_t>(record.issued_at_ms)});
  event.rejected = r.rejected;
  event.truncated = r.truncated;
  raise(std::move(event));
}

// `username` must not refer to a key inside pending_, because the entry is erased first and the
// name is read afterwards; callers pass copies.
void UsernameResolutions::answer_pending(const std::string& username) {
  pending_.erase(username);
  // Withdraws the name from the transport too, so it does not stay queued after its answer.
  if (auto nostr = nostr_ ? nostr_() : nullptr) nostr->cancel_username_lookup(username);
  protocol::event::UsernameResolved event;
  event.username = username;
  raise(std::move(event));
}

void UsernameResolutions::expire_username_lookups() {
  const std::uint64_t now = env_->monotonic_ns();
  // Ids are collected first because emitting erases from open_, which would invalidate the loop's
  // iterator.
  std::vector<std::string> due;
  for (const auto& [id, r] : open_)
    if (older_than_timeout(now, r.minted_at_ns)) due.push_back(id);
  for (const std::string& id : due) {
    KLOG_DEBUG(kResolutionsLogTarget, "Username resolution timed out; emitting what it has", {"query_id", id});
    emit_username_resolution(id);
  }
  std::vector<std::string> stale;
  for (const auto& [username, since] : pending_)
    if (older_than_timeout(now, since)) stale.push_back(username);
  for (const std::string& username : stale) {
    KLOG_DEBUG(kResolutionsLogTarget, "Username lookup never reached a relay; emitting an empty answer");
    answer_pending(username);
  }
}

void UsernameResolutions::answer_all_at_stop() {
  std::vector<std::string> ids;
  for (const auto& [id, _] : open_) ids.push_back(id);
  for (const std::string& id : ids) {
    KLOG_DEBUG(kResolutionsLogTarget, "Protocol stopping; emitting what this resolution has", {"query_id", id});
    emit_username_resolution(id);
  }
  std::vector<std::string> usernames;
  for (const auto& [username, _] : pending_) usernames.push_back(username);
  for (const std::string& username : usernames) {
    KLOG_DEBUG(kResolutionsLogTarget, "Protocol stopping; answering a lookup that never reached a relay");
    answer_pending(username);
  }
}

void UsernameResolutions::handle_discovery_record(const std::string& query_id, const std::string& author,
                                                  base::ByteView plaintext) {
  auto it = open_.find(query_id);
  if (it == open_.end()) {
    KLOG_DEBUG(kResolutionsLogTarget, "Discovery record for an unknown resolution", {"query_id", query_id});
    return;
  }
  Resolution& r = it->second;
  auto parsed = mls::parse_discovery_record(base::as_chars(plaintext));
  if (!parsed) {
    KLOG_DEBUG(kResolutionsLogTarget, "Undecodable discovery record", {"error", parsed.error().display()});
    add_saturating(r.rejected);
    return;
  }
  // Dropping the held claim and remembering the author makes arrival order irrelevant: a record
  // before or after the retraction leaves no claim in this resolution.
  if (std::holds_alternative<mls::DiscoveryTombstone>(*parsed)) {
    r.claims.erase(author);
    r.retracted_authors.insert(author);
    return;
  }
  const mls::DiscoveryRecordV1& record = *std::get<std::unique_ptr<mls::DiscoveryRecordV1>>(*parsed);
  if (r.retracted_authors.contains(author)) {
    KLOG_DEBUG(kResolutionsLogTarget, "Discovery record from an author that has retracted; ignoring");
    return;
  }
  auto author_key = base::from_hex(author);
  if (!author_key) {
    add_saturating(r.rejected);
    return;
  }
  // Checks the record against the name that was asked for and the author's key, before it can
  // displace a claim already held.
  if (auto ok = mls::verify_discovery_record(record, r.username, *author_key); !ok) {
    KLOG_DEBUG(kResolutionsLogTarget, "Discovery record refused", {"reason", ok.error().display()});
    add_saturating(r.rejected);
    return;
  }
  auto held = r.claims.find(author);
  // The ceiling stops only new authors; one already held can still update its claim. truncated
  // counts turned-away records, so an author refused twice counts twice.
  if (held == r.claims.end() && r.claims.size() >= kMaxClaimsPerResolution) {
    KLOG_DEBUG(kResolutionsLogTarget, "Username resolution at its claim ceiling; ignoring the rest",
               {"cap", std::to_string(kMaxClaimsPerResolution)});
    add_saturating(r.truncated);
    return;
  }
  if (held != r.claims.end()) {
    // Keeps the newest claim of each author, and the first to arrive on a tie: with 1000 held,
    // another 1000 is ignored and 1001 replaces it.
    if (held->second.issued_at_ms >= record.issued_at_ms) return;
    held->second = record;
  } else {
    r.claims.emplace(author, record);
  }
}

}  // namespace kestrane::nostr_discovery
