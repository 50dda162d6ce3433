/*
 * Keeps up to five key packages published on Nostr relays and checks the key-package records that
 * lookups bring back. maintain_key_package_slots walks the slots in order, republishes a package
 * that is live but not yet published in this process, mints a replacement for one that is gone,
 * and fills empty positions at the end. slots_ is stored as a JSON array, while published_ and
 * retry_, both keyed by slot id, live in memory. Incoming records take a separate path through
 * handle_key_package_resolution, which passes accepted ones to the intake's dispatch.
 */
#include "nostr_discovery/key_package_slots.h"

#include <fmt/format.h>

#include <array>

#include "base/hex.h"
#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::nostr_discovery {
namespace {

namespace json = base::json;

constexpr const char* kSlotsLogTarget = "protocol::nostr_publication";
constexpr std::string_view kSlotsKeyId = "current";

// The order matters: read_publication_slots fills slot_id for index 0 and package_id for any other
// index.
constexpr json::Field kSlotFields[] = {{"slot_id"}, {"package_id"}};
constexpr json::RecordLayout kSlotLayout{"struct NostrPublicationSlot", kSlotFields};

}  // namespace

std::string write_publication_slots(const std::vector<NostrPublicationSlot>& slots) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : slots) {
    w.begin_object();
    w.key("slot_id");
    w.string(s.slot_id);
    w.key("package_id");
    w.string(s.package_id);
    w.end_object();
  }
  w.end_array();
  return out;
}

// One bad entry fails the whole array; the entries before it are not returned.
json::Result<std::vector<NostrPublicationSlot>> read_publication_slots(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<std::vector<NostrPublicationSlot>> {
    std::vector<NostrPublicationSlot> out;
    if (auto b = r.begin_array("a sequence"); !b) return std::unexpected(b.error());
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      std::optional<std::string> slot_id, package_id;
      auto done = json::read_record(r, kSlotLayout, [&](std::size_t i) {
        return i == 0 ? json::read_required(r, slot_id) : json::read_required(r, package_id);
      });
      if (!done) return std::unexpected(done.error());
      out.push_back({std::move(*slot_id), std::move(*package_id)});
    }
  });
}

KeyPackageSlots::KeyPackageSlots(std::shared_ptr<base::Env> env, NostrTransportLookup nostr, SlotKeyPackages pool,
                                 std::function<std::string()> local_user_id, EventSink events,
                                 const persistence::PersistContext* persist)
    : env_(std::move(env)),
      nostr_(std::move(nostr)),
      pool_(std::move(pool)),
      local_user_id_(std::move(local_user_id)),
      events_(std::move(events)),
      persist_(persist) {}

// Draws 16 random bytes and sets the version and variant bits of a version 4 UUID, written as
// plain hex. For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
std::string KeyPackageSlots::new_slot_id() const {
  std::array<std::uint8_t, 16> b{};
  env_->random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return base::to_hex(b);
}

// Success means that the record was encoded and handed to the transport, not that a relay took it.
// Later failures come back through take_failed_key_package_publications. The caller updates
// published_ and slots_.
std::expected<void, std::string> KeyPackageSlots::publish(const std::string& slot_id,
                                                          const mls::KeyPackageBundle& bundle,
                                                          transport::NostrTransport& nostr) {
  auto message = pool_.publication_message(bundle);
  if (!message) return std::unexpected(message.error());
  auto bytes = nostr.encode_publication(*message);
  if (!bytes) return std::unexpected(bytes.error().display());
  nostr.publish_key_package_record(slot_id, std::move(*bytes));
  return {};
}

void KeyPackageSlots::maintain_key_package_slots() {
  const auto nostr = nostr_ ? nostr_() : nullptr;
  // These checks come before last_pass_ns_ is set, so calls made before the pool is ready do not
  // use up the interval and the first call after that can run at once.
  if (!nostr || !nostr->cold_contact_enabled() || !pool_.live || !pool_.mint || !pool_.reclaim ||
      !pool_.publication_message)
    return;
  const std::uint64_t start = env_->monotonic_ns();
  if (last_pass_ns_ && start - *last_pass_ns_ < kNostrUpkeepSpacingNs) return;
  last_pass_ns_ = start;
  const std::uint64_t now = env_->monotonic_ns();

  for (const std::string& key : nostr->take_failed_key_package_publications()) {
    // Forgetting the slot makes the loop below publish it again, though not before the back-off
    // recorded here has run out.
    published_.erase(key);
    auto [it, fresh] = retry_.try_emplace(key, PublicationBackoff{now, now, 0});
    it->second.note_failure(now);
  }

  bool changed = false;
  std::uint32_t failures = 0;
  for (std::size_t i = 0; i < kMaxPublicationSlots; ++i) {
    if (i > slots_.size()) break;
    // The position just past the end stands for a slot still to be made. As slots_ grows during
    // the loop, one pass can fill several: with 2 slots, positions 2, 3 and 4 are each appended in
    // turn.
    const bool empty_position = i == slots_.size();
    const std::string slot_id = empty_position ? new_slot_id() : slots_[i].slot_id;
    std::optional<mls::KeyPackageBundle> minted;
    std::expected<void, std::string> outcome;
    if (!empty_position) {
      // A slot that is backing off is passed over without counting as a failure, and the slots
      // after it are still handled.
      if (auto r = retry_.find(slot_id); r != retry_.end() && r->second.next_attempt_ns > now) continue;
      auto live = pool_.live(slots_[i].package_id);
      // Four cases follow. A pool error fails the slot without minting; a live, published package
      // needs nothing; a live, unpublished one, as after a restart, is sent again; and a package
      // that is gone leaves outcome at its default success, so the next step mints.
      if (!live) {
        outcome = std::unexpected(live.error().display());
      } else if (*live && published_.contains(slot_id)) {
        continue;
      } else if (*live) {
        outcome = publish(slot_id, **live, *nostr);
      }
      // outcome must be tested first: after a pool error live holds no value, and reading it would
      // be undefined behaviour.
      if (outcome && !*live) {
        auto fresh = pool_.mint();
        if (!fresh) {
          outcome = std::unexpected(fresh.error().display());
        } else {
          minted = std::move(*fresh);
          outcome = publish(slot_id, *minted, *nostr);
        }
      }
    } else {
      auto fresh = pool_.mint();
      if (!fresh) {
        outcome = std::unexpected(fresh.error().display());
      } else {
        minted = std::move(*fresh);
        outcome = publish(slot_id, *minted, *nostr);
      }
    }
    if (outcome) {
      published_.insert(slot_id);
      // The slot list changes only after publish succeeded. On failure an existing slot keeps its
      // old package id, and a new slot id is thrown away.
      if (minted) {
        if (empty_position)
          slots_.push_back({slot_id, minted->package_id});
        else
          slots_[i].package_id = minted->package_id;
        changed = true;
      }
      continue;
    }
    // No slot refers to a package whose publication failed, so it goes back to the pool. A live
    // package that failed to republish was not minted here and stays with its slot.
    if (minted) {
      if (auto back = pool_.reclaim(minted->package_id); !back)
        KLOG_WARN(kSlotsLogTarget, "Failed to reclaim an unpublished Nostr key package",
                  {"package_id", minted->package_id}, {"error", back.error().display()});
    }
    KLOG_WARN(kSlotsLogTarget, "Failed to refresh a Nostr key-package publication slot",
              {"slot_index", std::to_string(i)}, {"error", outcome.error()});
    ++failures;
    // The list must stay without gaps, so no position after this one can be filled until this one
    // is. The next pass tries again with a new slot id.
    if (empty_position) break;
  }

  // A warning at 0 s silences failing passes up to 299 s, and one at 300 s warns again. The time
  // is recorded even when no event sink is set.
  if (failures != 0 && (!last_warning_ns_ || now - *last_warning_ns_ >= kSlotExhaustionWarningSpacingNs)) {
    last_warning_ns_ = now;
    if (events_) {
      protocol::event::SecurityWarning warning;
      warning.peer_id = local_user_id_ ? local_user_id_() : std::string();
      warning.reason_code = protocol::SecurityWarningKind::NostrKeyPackageSlotExhausted;
      warning.reason = fmt::format(
          "could not refill {} Nostr key-package publication slot(s); cold contact over Nostr is degraded until it "
          "succeeds",
          failures);
      events_(protocol::ProtocolEvent(std::move(warning)));
    }
  }

  // Drops back-off whose key matches no current slot, such as a failure reported for an id that
  // the list no longer holds.
  std::erase_if(retry_, [&](const auto& e) {
    return std::none_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s.slot_id == e.first; });
  });
  // One write covers all the changes of the pass. Slots that merely republished the same package
  // need none.
  if (changed) persist_slots();
}

// The whole list is written each time under one fixed key id, which restore_key_package_slots
// reads back. A failed write is logged and the list in memory stays in use.
void KeyPackageSlots::persist_slots() {
  if (!persist_ || !persist_->state_store) return;
  const std::string text = write_publication_slots(slots_);
  auto stored = persistence::persist_protocol_state_record(*persist_, *persist_->state_store, kPublicationSlotsKeyType,
                                                           kSlotsKeyId, base::as_bytes(text));
  if (!stored)
    KLOG_WARN(kSlotsLogTarget, "Failed to persist Nostr publication slots", {"error", stored.error().display()});
}

void KeyPackageSlots::restore_key_package_slots() {
  // Copied before the early returns, so roll_back_restore is correct even when the load fails or
  // finds nothing.
  before_restore_ = slots_;
  if (!persist_ || !persist_->state_store) return;
  auto loaded = persistence::load_protocol_state_record(*persist_, *persist_->state_store, kPublicationSlotsKeyType,
                                                        kSlotsKeyId, nullptr);
  if (!loaded) {
    KLOG_WARN(kSlotsLogTarget, "Failed to read Nostr publication slots; starting fresh",
              {"error", loaded.error().display()});
    return;
  }
  const auto* found = std::get_if<persistence::ReadFound>(&*loaded);
  if (!found) return;
  auto parsed = read_publication_slots(base::as_chars(found->value));
  if (!parsed) {
    KLOG_WARN(kSlotsLogTarget, "Corrupted Nostr publication slots; starting fresh", {"error", parsed.error().display()});
    return;
  }
  // Keeps the first entries in slot order: of 7 stored, the last 2 are dropped. The upkeep loop
  // handles positions 0 to 4, so further ones would never be refreshed.
  if (parsed->size() > kMaxPublicationSlots) parsed->resize(kMaxPublicationSlots);
  slots_ = std::move(*parsed);
  KLOG_DEBUG(kSlotsLogTarget, "Restored Nostr publication slots", {"slots", std::to_string(slots_.size())});
}

// Returns an error when there is no transport or the payload cannot be decoded. Records that are
// decoded but unwanted are dropped with a debug log and count as success, so the caller cannot
// tell them from accepted ones.
std::expected<void, protocol::ProtocolError> KeyPackageSlots::handle_key_package_resolution(
    base::ByteView payload, const std::string& queried_address, const KeyPackageIntake& intake) {
  const auto nostr = nostr_ ? nostr_() : nullptr;
  if (!nostr)
    return std::unexpected(protocol::ProtocolError(
        protocol::TransportError(protocol::TransportError::Kind::SendFailed, "Nostr transport not installed")));
  auto message = nostr->deserialize_message(payload);
  if (!message) {
    const auto& e = message.error();
    // Whatever its kind, a decoding failure leaves here as a serialization error. One already of
    // that kind passes on its bare text; others keep their display form.
    return std::unexpected(protocol::ProtocolError::serialization(
        e.kind() == protocol::TransportError::Kind::Serialization ? e.text() : e.display()));
  }
  if (!std::string_view(message->content).starts_with(kKeyPackageContentMarker)) {
    KLOG_DEBUG(kSlotsLogTarget, "Discarding a non-key-package record returned by a Nostr resolution query",
               {"sender", message->sender.as_str()});
    return {};
  }
  if (message->sender.as_str() != queried_address) {
    KLOG_DEBUG(kSlotsLogTarget, "Discarding a published key package whose sender is not the address queried",
               {"sender", message->sender.as_str()});
    return {};
  }
  // An unset is_blocked function blocks nobody.
  if (intake.is_blocked && intake.is_blocked(message->sender.as_str())) {
    KLOG_DEBUG(kSlotsLogTarget, "Discarding a published key package from a blocked user",
               {"sender", message->sender.as_str()});
    return {};
  }
  // The message is moved away here, so this has to stay after all the checks and logs that read
  // its sender. With no dispatch function the record is dropped and success is still returned.
  if (intake.dispatch) intake.dispatch(std::move(*message));
  return {};
}

}  // namespace kestrane::nostr_discovery
