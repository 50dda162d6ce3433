/*
 * Keeps one username claimed on Nostr relays and withdraws the names it replaces. Control runs
 * through maintain_discovery_claim: it collects publication results from the transport, compares
 * the wanted username with claimed_, moves an unwanted claim into owed_, sends the retractions
 * due, and last builds, signs and publishes the claim. claimed_ and owed_ are written to the state
 * store as one JSON record, while published_ and backoff_ live in memory, so a restored claim is
 * published again. restore must run before roll_back_restore, which puts back the copy that
 * restore took.
 */
#include "nostr_discovery/discovery_claim.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/hex.h"
#include "base/json_record.h"
#include "base/log.h"
#include "core/address.h"
#include "core/username.h"
#include "crypto/nostr_event.h"
#include "mls/discovery_record.h"
#include "mls/identity_services.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"

namespace kestrane::nostr_discovery {
namespace {

namespace json = base::json;

constexpr const char* kClaimLogTarget = "protocol::nostr_discovery";
constexpr std::string_view kClaimKeyId = "current";

// The order matters: the callback in read_discovery_claim_state takes index 0 as the claim and any
// other index as the retraction list.
constexpr json::Field kClaimStateFields[] = {{"claim", json::Presence::Defaulted},
                                             {"retracting", json::Presence::Defaulted}};
constexpr json::RecordLayout kClaimStateLayout{"struct DiscoveryClaimState", kClaimStateFields};

json::Result<std::optional<std::string>> read_optional_username(json::Reader& r) {
  auto null = r.consume_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>{};
  auto name = core::read_normalized_username(r);
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>{std::move(*name)};
}

// One name that fails to read fails the whole list, so no partly read list of retractions reaches
// owed_.
json::Result<std::vector<std::string>> read_username_list(json::Reader& r) {
  std::vector<std::string> out;
  if (auto b = r.begin_array("a sequence"); !b) return std::unexpected(b.error());
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto name = core::read_normalized_username(r);
    if (!name) return std::unexpected(name.error());
    out.push_back(std::move(*name));
  }
}

// An empty result means no tag could be derived. Callers differ on it: the landed check stops
// owing such a name, and the back-off check reports no wait.
std::optional<std::string> tag_of(const std::string& username) {
  auto tag = crypto::nostr_discovery_tag(username);
  if (!tag) return std::nullopt;
  return std::move(*tag);
}

}  // namespace

std::string write_discovery_claim_state(const DiscoveryClaimState& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("claim");
  if (state.claim)
    w.string(*state.claim);
  else
    w.null();
  w.key("retracting");
  w.begin_array();
  for (const std::string& u : state.retracting) w.string(u);
  w.end_array();
  w.end_object();
  return out;
}

// Tries the object layout first and, if that fails, reads the whole text again as a bare username
// or null, which gives a claim with nothing owed. When both attempts fail, the error of the first
// is returned, because it describes the current form.
json::Result<DiscoveryClaimState> read_discovery_claim_state(std::string_view text) {
  auto full = json::read_whole(text, [](json::Reader& r) -> json::Result<DiscoveryClaimState> {
    DiscoveryClaimState s;
    auto done = json::read_record(r, kClaimStateLayout, [&](std::size_t i) -> json::Result<void> {
      if (i == 0) {
        auto c = read_optional_username(r);
        if (!c) return std::unexpected(c.error());
        s.claim = std::move(*c);
        return {};
      }
      auto list = read_username_list(r);
      if (!list) return std::unexpected(list.error());
      s.retracting = std::move(*list);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return s;
  });
  if (full) return full;
  auto earlier = json::read_whole(text, [](json::Reader& r) { return read_optional_username(r); });
  if (!earlier) return std::unexpected(full.error());
  return DiscoveryClaimState{std::move(*earlier), {}};
}

DiscoveryClaim::DiscoveryClaim(std::shared_ptr<base::Env> env, NostrTransportLookup nostr,
                               std::function<std::optional<std::string>()> profile_name, DiscoveryIdentity identity,
                               const persistence::PersistContext* persist)
    : env_(std::move(env)),
      nostr_(std::move(nostr)),
      profile_name_(std::move(profile_name)),
      identity_(std::move(identity)),
      persist_(persist) {}

// Returns whether the list changed, so that the caller can skip a needless write. It does not
// persist by itself.
bool DiscoveryClaim::forget_owed_retraction(const std::string& username) {
  const auto before = owed_.size();
  owed_.erase(std::remove(owed_.begin(), owed_.end(), username), owed_.end());
  return owed_.size() != before;
}

// Back-off is looked up by discovery tag, since failures are reported by tag. The comparison is
// strict: an attempt due exactly at now may go ahead. A name with no entry is not held back.
bool DiscoveryClaim::discovery_publication_backing_off(const std::string& username, std::uint64_t now) const {
  auto tag = tag_of(username);
  if (!tag) return false;
  auto it = backoff_.find(*tag);
  return it != backoff_.end() && it->second.next_attempt_ns > now;
}

// Writes the claim and the owed list together, so a stored record cannot hold a moved name in one
// but not the other. Without a store nothing is written; a failed write is logged and memory keeps
// the newer state.
void DiscoveryClaim::persist_discovery_claim() {
  if (!persist_ || !persist_->state_store) return;
  const std::string text = write_discovery_claim_state({claimed_, owed_});
  auto stored = persistence::persist_protocol_state_record(*persist_, *persist_->state_store, kDiscoveryClaimKeyType,
                                                           kClaimKeyId, base::as_bytes(text));
  if (!stored)
    KLOG_WARN(kClaimLogTarget, "Failed to persist the Nostr discovery claim", {"error", stored.error().display()});
}

void DiscoveryClaim::restore() {
  // The copy is taken before the early returns, so roll_back_restore has the right state to put
  // back even when nothing was loaded.
  before_restore_ = {claimed_, owed_};
  if (!persist_ || !persist_->state_store) return;
  auto loaded = persistence::load_protocol_state_record(*persist_, *persist_->state_store, kDiscoveryClaimKeyType,
                                                        kClaimKeyId, nullptr);
  if (!loaded) {
    KLOG_WARN(kClaimLogTarget, "Failed to read the Nostr discovery claim; starting fresh",
              {"error", loaded.error().display()});
    return;
  }
  const auto* found = std::get_if<persistence::ReadFound>(&*loaded);
  // No stored record is not an error: the state in memory stays as it is.
  if (!found) return;
  auto state = read_discovery_claim_state(base::as_chars(found->value));
  if (!state) {
    KLOG_WARN(kClaimLogTarget, "Corrupted Nostr discovery claim; starting fresh", {"error", state.error().display()});
    return;
  }
  claimed_ = std::move(state->claim);
  owed_ = std::move(state->retracting);
  // The record does not say whether the claim was published, so this is cleared and the next pass
  // publishes again even if the username is unchanged.
  published_ = false;
}

// Changes memory alone; the stored record is neither rewritten nor removed. Clearing published_
// makes a later pass publish the claim that was put back.
void DiscoveryClaim::roll_back_restore() {
  claimed_ = before_restore_.claim;
  owed_ = before_restore_.retracting;
  published_ = false;
}

// An empty result means that no username is wanted now, whether for lack of a transport, of
// permission, of a profile name or of a name that normalizes. The upkeep pass then turns an
// existing claim into an owed retraction.
std::optional<std::string> DiscoveryClaim::desired_username(
    const std::shared_ptr<transport::NostrTransport>& nostr) const {
  if (!nostr || !nostr->username_discovery_allowed()) return std::nullopt;
  const std::optional<std::string> profile = profile_name_ ? profile_name_() : std::nullopt;
  if (!profile) return std::nullopt;
  auto name = core::normalize_username(*profile);
  if (!name) {
    KLOG_DEBUG(kClaimLogTarget, "Profile is not a claimable username; discovery claim not published",
               {"error", name.error().display()});
    return std::nullopt;
  }
  return std::move(*name);
}

// Collects the address, the Nostr author key and the identity key, then signs over them with the
// username and issue time. It calls the identity functions without testing them, so the caller
// must check that they are set.
std::expected<std::string, std::string> DiscoveryClaim::build_claim(
    const std::string& username, const std::shared_ptr<transport::NostrTransport>& nostr) const {
  const std::optional<std::string> address_text = identity_.local_address();
  if (!address_text) return std::unexpected(std::string("No local address yet"));
  auto address = core::decode_address(*address_text);
  if (!address) return std::unexpected("Local address is not canonical: " + address.error().display());
  auto author = base::from_hex(nostr->public_key_hex());
  if (!author) return std::unexpected(std::string("Nostr public key is not hex"));
  auto identity_key = identity_.identity_public_key();
  if (!identity_key) return std::unexpected("Failed to get identity public key: " + identity_key.error().display());
  mls::DiscoveryRecordV1 record;
  record.v = 1;
  record.username = username;
  record.address = *address;
  record.pubkey = std::move(*identity_key);
  record.nostr_author = std::move(*author);
  const std::int64_t now_ms = env_->wall_clock_ms();
  // A clock before the epoch would wrap to a huge unsigned value, so it is clamped: -5 becomes 0.
  record.issued_at_ms = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  // The payload is built from the record's own fields. Changing one of them after this point would
  // leave a signature that no longer matches.
  auto payload = mls::discovery_record_signing_payload(record.username, record.address, record.pubkey,
                                                       record.nostr_author, record.issued_at_ms);
  if (!payload) return std::unexpected("Failed to sign the discovery record: " + payload.error().display());
  auto sig = identity_.sign(*payload);
  if (!sig) return std::unexpected("Failed to sign the discovery record: " + sig.error().display());
  record.sig = std::move(*sig);
  return mls::serialize_discovery_record(record);
}

void DiscoveryClaim::maintain_discovery_claim() {
  const std::uint64_t now = env_->monotonic_ns();
  if (last_pass_ns_ && now - *last_pass_ns_ < kNostrUpkeepSpacingNs) return;
  // Set before the transport is looked up, so a pass that finds no transport also uses up the
  // interval.
  last_pass_ns_ = now;
  const auto nostr = nostr_ ? nostr_() : nullptr;

  // Landed retractions are no longer owed.
  if (nostr) {
    const std::vector<std::string> landed = nostr->take_landed_discovery_publications();
    if (!landed.empty() && !owed_.empty()) {
      const std::set<std::string> tags(landed.begin(), landed.end());
      const auto before = owed_.size();
      owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                                 [&](const std::string& u) {
                                   auto tag = tag_of(u);
                                   // A name without a tag could never be matched to a landed
                                   // publication, so it is dropped here instead of being owed for
                                   // ever.
                                   return !tag || tags.contains(*tag);
                                 }),
                  owed_.end());
      if (owed_.size() != before) {
        KLOG_DEBUG(kClaimLogTarget, "A username retraction reached a relay; no longer owed");
        persist_discovery_claim();
      }
    }
    for (const std::string& tag : nostr->take_failed_discovery_publications()) {
      // Publishing is assumed to have worked when it is handed over; a failure reported later
      // clears the flag here, so the claim is sent again once its back-off ends.
      if (claimed_ && tag_of(*claimed_) == tag) published_ = false;
      // The entry is created on the first failure of a tag and kept on later ones, so note_failure
      // works on the history already gathered.
      auto [it, fresh] = backoff_.try_emplace(tag, PublicationBackoff{now, now, 0});
      it->second.note_failure(now);
    }
  }

  const std::optional<std::string> desired = desired_username(nostr);

  // Past this block claimed_ is either empty or equal to desired. The steps below rely on that.
  if (claimed_ && claimed_ != desired) {
    if (std::find(owed_.begin(), owed_.end(), *claimed_) == owed_.end()) {
      // With 8 names owed, the first is erased before the ninth is added, so the list stays at 8.
      if (owed_.size() >= kMaxOwedRetractions) {
        owed_.erase(owed_.begin());
        KLOG_WARN(kClaimLogTarget,
                  "Too many un-landed username retractions; giving up on the oldest. Its claim may stand until its key "
                  "packages expire",
                  {"cap", std::to_string(kMaxOwedRetractions)});
      }
      owed_.push_back(*claimed_);
    }
    claimed_.reset();
    published_ = false;
    // Stored before the tombstone is sent, so a restart in between still finds the name among
    // those owed.
    persist_discovery_claim();
  }

  if (!owed_.empty()) {
    if (!nostr) {
      KLOG_DEBUG(kClaimLogTarget, "No Nostr transport; username retractions stay owed");
    } else {
      for (const std::string& u : owed_)
        if (u != desired && !discovery_publication_backing_off(u, now))
          nostr->publish_discovery_retraction(u, std::string(mls::kDiscoveryTombstoneText));
    }
  }

  // Drops back-off for tags that are neither owed nor wanted, which keeps the map from growing
  // with every name ever used.
  if (!backoff_.empty()) {
    std::set<std::string> keep;
    for (const std::string& u : owed_)
      if (auto t = tag_of(u)) keep.insert(*t);
    for (const std::optional<std::string>& u : {desired, claimed_})
      if (u)
        if (auto t = tag_of(*u)) keep.insert(*t);
    std::erase_if(backoff_, [&](const auto& e) { return !keep.contains(e.first); });
  }

  // Nothing to do when no name is wanted, when the claim is already out, or while the last failure
  // still holds it back.
  if (!desired || (claimed_ == desired && published_) || discovery_publication_backing_off(*desired, now)) return;
  if (!nostr || !identity_.local_address || !identity_.identity_public_key || !identity_.sign) {
    KLOG_DEBUG(kClaimLogTarget, "Identity not ready yet; discovery claim deferred to a later tick");
    return;
  }
  auto record = build_claim(*desired, nostr);
  if (!record) {
    KLOG_WARN(kClaimLogTarget, "Failed to publish the Nostr username discovery claim", {"error", record.error()});
    return;
  }
  nostr->publish_discovery_claim(*desired, std::move(*record));
  published_ = true;
  // A name claimed again must stop being owed, or a later change would find its old retraction
  // pending. Going from alice to bob and back leaves alice and bob owed; once alice is published,
  // bob alone remains.
  const bool forgot = forget_owed_retraction(*desired);
  if (claimed_ != desired) {
    claimed_ = desired;
    persist_discovery_claim();
  } else if (forgot) {
    persist_discovery_claim();
  }
}

}  // namespace kestrane::nostr_discovery
