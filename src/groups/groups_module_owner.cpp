/*
 * Bridges relay-delivered group messages to the groups module, working on that module's views,
 * pending state and membership tables and keeping no tables of its own here. A relay message
 * passes a duplicate check, base64 decoding and MLS opening, and what opened is then recorded as
 * handled and sorted into handshake, data frame or text. Text goes to the host as an event from
 * inside the MLS call, while a data frame is carried out and handed to the owner of group spaces
 * afterwards. Messages MLS may be able to open later go to the pending buffer that the module also
 * uses. The remaining methods answer roster and registration questions or pass copies on for
 * sending.
 */
#include "groups/groups_module_owner.h"

#include <utility>

#include "base/log.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "core/group_id.h"
#include "core/message_id.h"
#include "groups/base64_payload.h"
#include "groups/core_group_port.h"
#include "groups/group_copies.h"
#include "groups/group_membership.h"
#include "groups/group_message_payload.h"
#include "groups/group_rich_content.h"
#include "mls/canonical_payload.h"
#include "protocol/events_view.h"
#include "protocol/ports_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::groups {
namespace {

// Tells data frames from text after decryption, so it is compared with the opened plaintext and
// never with the ciphertext.
constexpr std::string_view kOwnerDataMarker = "__DATA_V1__";
constexpr const char* kRelayPlaintextRejected =
    "Plaintext group message rejected: the named group is secured with MLS, so unauthenticated plaintext cannot be "
    "attributed to the claimed sender";

}  // namespace

// Prefers the roster verified from MLS and falls back to the cached one when the id is malformed,
// MLS could not be used or verification gave no roster. A caller therefore cannot tell from the
// result which of the two it got.
std::optional<std::vector<std::string>> GroupsModuleOwner::group_roster(const std::string& group_id) {
  std::optional<std::vector<std::string>> verified;
  if (core::validate_group_id(group_id)) {
    // The membership object lives for this one call, but it is built over the module's own pending
    // state and tables, so it shares what the module already knows.
    CoreGroupPort port(module_.views());
    (void)module_.views().storage.with_mls([&](mls::MlsManager& mls) {
      GroupMembership membership(mls, module_.env(), port, module_.pending_state(), module_.tables());
      if (auto roster = membership.verified_group_roster(group_id)) verified = std::move(*roster);
    });
  }
  // Tests presence, not size: a verified roster that is empty is returned as it is and does not
  // fall back to the cache.
  if (verified) return verified;
  return module_.tables().roster_cache.get(group_id);
}

std::vector<std::string> GroupsModuleOwner::cached_groups() const { return module_.tables().roster_cache.group_ids(); }

// Looks at the cache alone, so false does not mean that MLS lacks the group.
bool GroupsModuleOwner::roster_cached(const std::string& group_id) const {
  return module_.tables().roster_cache.contains(group_id);
}

// Facts stay at their defaults when the id is malformed, MLS cannot be used or the group has no
// metadata, so the result carries no error of its own.
RelayRegistrationFacts GroupsModuleOwner::registration_facts(const std::string& group_id) {
  RelayRegistrationFacts facts;
  if (!core::validate_group_id(group_id)) return facts;
  (void)module_.views().storage.with_mls([&](mls::MlsManager& mls) {
    auto metadata = mls.group_metadata(group_id);
    if (!metadata || !*metadata) return;
    const mls::GroupMetadata& m = **metadata;
    // A name that trims to nothing or is not valid UTF-8 leaves the name unset, while the admin
    // fact below is still worked out.
    if (auto name = trimmed_group_name(m.name); name && base::is_valid_utf8(*name)) facts.name = std::move(*name);
    const std::string& local = mls.user_id();
    // Roles decide as soon as the group has an admin; the creator counts only in a group without
    // one. A creator who is a plain member beside another admin thus gets false.
    if (m.has_admin())
      facts.is_admin = m.role_of(local) == mls::GroupRole::Admin;
    else if (m.created_by)
      facts.is_admin = *m.created_by == local;
  });
  return facts;
}

std::expected<GroupFanOut, protocol::ProtocolError> GroupsModuleOwner::send_group_copies(const GroupCopies& copies) {
  return hand_group_copies(module_.views(), copies);
}

RelayGroupMessageOutcome GroupsModuleOwner::receive_relay_group_message(const RelayGroupMessage& message) {
  const GroupsViews& views = module_.views();
  const std::string& group_id = message.group_id;
  HandledGroupIds& handled = module_.pending_state().handled_group_ids();
  // Checked before anything is decoded, so a repeat neither reaches MLS nor raises a second event.
  if (handled.contains(message.message_id)) {
    KLOG_DEBUG(kGroupMeshTarget, "Duplicate relay group message, skipping", {"group_id", group_id},
               {"msg_id", message.message_id});
    return RelayGroupMessageOutcome::Duplicate;
  }
  // A payload that does not decode as base64 is treated as plaintext; one that does goes to MLS,
  // whatever its bytes hold.
  auto bytes = decode_base64_payload(message.ciphertext);
  if (!bytes) {
    // Nothing vouches for plaintext: it is never shown under the name it claims.
    bool secured = true;
    if (core::validate_group_id(group_id)) {
      auto ran = views.storage.with_mls([&](mls::MlsManager& mls) {
        auto has = mls.has_group(group_id);
        // A failed lookup counts as secured, so an MLS error leads to the stronger report. Only a
        // clear "no such group", a malformed id or an unusable MLS gives false.
        secured = !has || *has;
      });
      if (!ran) secured = false;
    } else {
      secured = false;
    }
    // Both branches end in a refusal; they differ in the log line and in whether the host gets a
    // security warning.
    if (secured) {
      KLOG_WARN(kGroupMeshTarget, "SECURITY: dropping non-MLS plaintext naming an MLS-secured group (sender spoofing)",
                {"group_id", group_id}, {"sender", message.sender});
      // Anyone can write such frames in a member's name: the host hears of them bounded.
      if (auto unbounded = views.sessions.warn_of_frame(protocol::event::SecurityWarning{
              message.sender, protocol::SecurityWarningKind::PlaintextReceiveRejected, kRelayPlaintextRejected}))
        views.events.emit(protocol::ProtocolEvent(std::move(*unbounded)));
    } else {
      KLOG_WARN(kGroupMeshTarget, "Dropping relay group plaintext: no MLS state can vouch for its sender",
                {"group_id", group_id}, {"sender", message.sender});
    }
    return RelayGroupMessageOutcome::Refused;
  }
  if (!core::validate_group_id(group_id)) {
    KLOG_WARN(kGroupMeshTarget, "Failed to decrypt relay group message via MLS, dropping", {"group_id", group_id});
    return RelayGroupMessageOutcome::Refused;
  }

  enum class Opened : std::uint8_t { Text, Handshake, Later, Refused };
  // Starting from Refused means that an error kind not named below drops the message instead of
  // buffering it.
  Opened opened = Opened::Refused;
  RelayGroupMessageOutcome outcome = RelayGroupMessageOutcome::Refused;
  std::optional<std::string> data_frame;
  // Must be read before the call below, which moves the decoded bytes into the envelope.
  const bool framing = mls::is_mls_message(*bytes);
  auto ran = views.storage.with_mls([&](mls::MlsManager& mls) {
    // The key MLS uses up is written once the message is kept for the host,
    // so that a crash between the two leaves it to be opened again.
    mls.hold_writes();
    base::Bytes plaintext;
    mls::EncryptedMessage envelope{group_id, mls::MlsMessageType::Application, 0, std::move(*bytes), message.sender,
                                   static_cast<std::uint64_t>(module_.env().wall_clock_ms())};
    // Application content only, and only under the leaf of the sender it names.
    auto processed = mls.process_group_message(envelope, message.sender, mls::GroupContent::ApplicationOnly);
    if (processed) {
      if (processed->has_value()) {
        plaintext = std::move(**processed);
        opened = Opened::Text;
      } else {
        // MLS succeeded but returned no application bytes: there is nothing to show, yet the id
        // must still be marked as handled.
        opened = Opened::Handshake;
      }
    } else {
      const mls::MlsError::Kind kind = processed.error().kind();
      // An unknown group is worth waiting for only if the bytes are framed as MLS, since the group
      // may still be joined. Decryption and desync errors wait regardless of framing.
      if ((kind == mls::MlsError::Kind::GroupNotFound && framing) || kind == mls::MlsError::Kind::Decryption ||
          kind == mls::MlsError::Kind::SessionDesync)
        opened = Opened::Later;
    }
    if (opened == Opened::Text || opened == Opened::Handshake)
      outcome = take_opened(message, opened == Opened::Handshake, std::move(plaintext), data_frame);
    // Reached for every value of `opened`, and it has to stay after take_opened, which raises the
    // host's event.
    if (auto committed = mls.commit_held_writes({}, {}); !committed) {
      KLOG_WARN(kGroupMeshTarget, "Failed to store what a relay group message used up", {"group_id", group_id},
                {"error", committed.error().display()});
      // Only Delivered is lowered; Consumed stays as it is, and a data frame already taken out is
      // still handed on below.
      if (outcome == RelayGroupMessageOutcome::Delivered) outcome = RelayGroupMessageOutcome::Consumed;
    }
  });
  // If the MLS call itself failed, the message is refused whatever was opened, and a data frame it
  // carried is not handed on.
  if (!ran || opened == Opened::Refused) {
    KLOG_WARN(kGroupMeshTarget, "Failed to decrypt relay group message via MLS, dropping", {"group_id", group_id});
    return RelayGroupMessageOutcome::Refused;
  }
  // Handed on once MLS is let go, as on the mesh road: the owner of group
  // spaces seals and sends again, and what it sent inside this call's hold
  // would be written into this message's group change and never sent.
  if (data_frame)
    if (protocol::GroupSpaceOwner* owner = views.ports.group_space_owner())
      owner->group_data_frame(group_id, message.sender, *data_frame);
  // Buffers the original base64 text, because the decoded bytes were moved away. The time is
  // monotonic, unlike the wall clock given to the MLS envelope.
  if (opened == Opened::Later) {
    // The buffer keeps its own ids; the window is written once MLS opened it.
    module_.pending_state().buffer_group_message(
        group_id, PendingGroupMessage{message.sender, message.message_id, message.ciphertext, message.message_id,
                                      message.reply_to, message.forward_info, module_.env().monotonic_ns(),
                                      std::nullopt, std::nullopt, 0, true});
    return RelayGroupMessageOutcome::Buffered;
  }
  return outcome;
}

// Runs inside the MLS call while its writes are held, so it must not call the owner of group
// spaces; it leaves the frame in `data_frame` for the caller.
RelayGroupMessageOutcome GroupsModuleOwner::take_opened(const RelayGroupMessage& message, bool handshake,
                                                        base::Bytes plaintext, std::optional<std::string>& data_frame) {
  const GroupsViews& views = module_.views();
  const std::string& group_id = message.group_id;
  HandledGroupIds& handled = module_.pending_state().handled_group_ids();
  // Recorded before the content is looked at, so a handshake, invalid text or a data frame also
  // counts as handled and a repeat is reported as Duplicate.
  handled.insert(message.message_id, module_.env().monotonic_ns());
  if (handled.needs_sweep()) module_.pending_state().sweep_group_pending_state();
  if (handshake) return RelayGroupMessageOutcome::Consumed;
  std::string text(base::as_chars(plaintext));
  if (!base::is_valid_utf8(text)) {
    KLOG_WARN(kGroupMeshTarget, "Decrypted relay group payload is not valid UTF-8, dropping", {"group_id", group_id});
    return RelayGroupMessageOutcome::Consumed;
  }
  // Data-layer frames belong to the group space, as on the mesh road; never shown as text.
  if (text.starts_with(kOwnerDataMarker)) {
    // The marker is cut off: "__DATA_V1__abc" hands on "abc". A bare marker gives an empty frame
    // that is still handed on, since the caller tests presence and not length.
    data_frame = text.substr(kOwnerDataMarker.size());
    return RelayGroupMessageOutcome::Consumed;
  }
  // Needs the UTF-8 and marker checks done first, as the text is moved into the body here and the
  // body's parts are then moved into the event.
  GroupMessageBody body = compose_group_message_body(std::move(text), message.forward_info, message.sender);
  // Kept for the host as a mesh copy is: the relay hands a message over once,
  // so a crash before the host took the event would lose it.
  (void)views.events.raise_group_message(
      message.message_id, true,
      protocol::event::GroupMessageReceived{group_id, message.sender, std::move(body.content), message.timestamp,
                                            message.message_id, message.reply_to, std::move(body.forward_info),
                                            std::move(body.media_metadata), std::move(body.content_type)});
  return RelayGroupMessageOutcome::Delivered;
}

}  // namespace kestrane::groups
