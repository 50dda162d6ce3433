#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "core/message.h"
#include "mls/layer_records.h"
#include "mls/mls_error.h"
#include "nostr_discovery/publication_backoff.h"
#include "nostr_discovery/username_resolutions.h"
#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::nostr_discovery {

inline constexpr std::string_view kPublicationSlotsKeyType = "nostr_key_package_slots";
inline constexpr std::size_t kMaxPublicationSlots = 5;
inline constexpr std::uint64_t kSlotExhaustionWarningSpacingNs = 300'000'000'000;
inline constexpr std::string_view kKeyPackageContentMarker = "__MLS_KEY_PKG__";

struct NostrPublicationSlot {
  std::string slot_id;
  std::string package_id;

  bool operator==(const NostrPublicationSlot&) const = default;
};

// [{"slot_id":…,"package_id":…},…] in slot order, no white space.
std::string write_publication_slots(const std::vector<NostrPublicationSlot>& slots);
base::json::Result<std::vector<NostrPublicationSlot>> read_publication_slots(std::string_view text);

// The key-package pool as the slots use it; every function is empty until
// MLS initialisation.
struct SlotKeyPackages {
  // The bundle when the pool still holds it usable.
  std::function<mls::MlsResult<std::optional<mls::KeyPackageBundle>>(std::string_view)> live;
  // A new bundle reserved for publication.
  std::function<mls::MlsResult<mls::KeyPackageBundle>()> mint;
  std::function<mls::MlsResult<void>(std::string_view)> reclaim;
  // The signed key-package control message from the local user to itself.
  std::function<std::expected<core::Message, std::string>(const mls::KeyPackageBundle&)> publication_message;
};

// What a key-package record found on relays is handed to.
struct KeyPackageIntake {
  std::function<bool(const std::string&)> is_blocked;
  // Handles the message as a control message received over Nostr.
  std::function<void(core::Message)> dispatch;
};

// Up to five of the install's key packages kept published on relays, one
// per slot, so a stranger who knows only the address can make cold contact.
// A slot keeps its id for the life of the install (the relays replace their
// copy under it); its package is replaced when the pool no longer holds it.
// Slots are only appended (after a first publication succeeded) or given a
// new package, never removed. Failures space out a slot's retries and raise
// one warning per 300 s at most. The slot list survives restarts.
// Not thread-safe: it runs under the caller's lock.
class KeyPackageSlots {
 public:
  KeyPackageSlots(std::shared_ptr<base::Env> env, NostrTransportLookup nostr, SlotKeyPackages pool,
                  std::function<std::string()> local_user_id, EventSink events,
                  const persistence::PersistContext* persist);

  void maintain_key_package_slots();
  void restore_key_package_slots();
  // Puts the list back as it was before the restore (a failed initialisation).
  void roll_back_restore() { slots_ = before_restore_; }
  // Anyone who knows an address can seal a record to it, so a record whose
  // sender is not the address queried is dropped here.
  std::expected<void, protocol::ProtocolError> handle_key_package_resolution(base::ByteView payload,
                                                                             const std::string& queried_address,
                                                                             const KeyPackageIntake& intake);

  const std::vector<NostrPublicationSlot>& slots() const { return slots_; }
  bool published(const std::string& slot_id) const { return published_.contains(slot_id); }

 private:
  // Publishes the bundle under the slot id; the error text on failure.
  std::expected<void, std::string> publish(const std::string& slot_id, const mls::KeyPackageBundle& bundle,
                                           transport::NostrTransport& nostr);
  std::string new_slot_id() const;
  void persist_slots();

  std::shared_ptr<base::Env> env_;
  NostrTransportLookup nostr_;
  SlotKeyPackages pool_;
  std::function<std::string()> local_user_id_;
  EventSink events_;
  const persistence::PersistContext* persist_;
  std::vector<NostrPublicationSlot> slots_;
  std::vector<NostrPublicationSlot> before_restore_;
  std::set<std::string> published_;
  std::map<std::string, PublicationBackoff> retry_;
  std::optional<std::uint64_t> last_pass_ns_;
  std::optional<std::uint64_t> last_warning_ns_;
};

}  // namespace kestrane::nostr_discovery
