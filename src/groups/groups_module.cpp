/*
 * Takes in group messages and group control frames, carries out group operations on MLS, and seals
 * payloads and sends them to members. MLS is borrowed through with_membership, which holds a
 * call's writes and outgoing frames until the outermost call ends and then commits them together.
 * What cannot be opened yet waits in pending_, and is tried again when a Welcome, commit or
 * handshake has moved the group on. Frames for the group space are only queued in
 * group_space_work_ while MLS is held and are handed on after it is let go. The outcome given back
 * for an incoming message decides whether its sender sees it acknowledged or sends it again.
 */
#include "groups/groups_module.h"

#include <array>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "core/group_id.h"
#include "core/identifier.h"
#include "core/message_id.h"
#include "core/rich_send_extras.h"
#include "delivery/rich_payload.h"
#include "groups/base64_payload.h"
#include "groups/core_group_port.h"
#include "groups/epoch_fork_resolution.h"
#include "groups/group_copies.h"
#include "groups/group_control_payloads.h"
#include "groups/group_message_payload.h"
#include "groups/sealed_group_frames.h"
#include "protocol/events_view.h"
#include "protocol/inbound_view.h"
#include "protocol/module_context.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"
#include "protocol_api/config/protocol_config.h"
#include "mls/canonical_payload.h"
#include "protocol/forward_message.h"
#include "protocol/user_message_send.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::groups {
namespace {

using protocol::DispatchOutcome;
using protocol::ModuleContext;
using protocol::ProtocolError;

// Looked for at the start of decrypted text, not on the carrying message, so it does not appear
// among the claims below. It is cut off before the frame is passed on.
constexpr std::string_view kGroupsDataMarker = "__DATA_V1__";

// receive branches on these markers, and its last branch takes whatever is not a message, Welcome
// or commit. A marker added here without a branch of its own would go to unseal_control and, if
// that opens it, be consumed with nothing done.
constexpr std::array<protocol::MarkerClaim, 6> kGroupClaims = {{
    {kGroupMessageMarker, protocol::Carriage::Plain},
    {kGroupWelcomeMarker, protocol::Carriage::Plain},
    {kGroupCommitMarker, protocol::Carriage::Plain},
    {kGroupLeaveMarker, protocol::Carriage::Plain},
    {kGroupRoleChangeMarker, protocol::Carriage::Plain},
    {kGroupRenameMarker, protocol::Carriage::Plain},
}};

// What one group message's decryption came to.
struct GroupDecryptOutcome {
  // Unreadable: the group's own stored state does not read, so nothing of
  // the group opens until it does.
  enum class Kind : std::uint8_t { Plaintext, HandshakeConsumed, Rejected, Retry, NotMlsFraming, UnauthorizedCommit,
                                   // Retry is the only kind for which a fresh message is buffered,
                                   // while an already buffered one is kept for Retry and
                                   // Unreadable alike. Rejected, NotMlsFraming and Dropped are
                                   // final for a buffered entry; a fresh message with one of them
                                   // goes unacknowledged, so its sender can try again.
                                   Dropped, Unreadable };
  Kind kind = Kind::Dropped;
  // Filled for Plaintext alone. It is raw bytes: both callers test it as UTF-8 before they treat
  // it as text.
  base::Bytes plaintext;
  std::optional<mls::MlsError> error;  // UnauthorizedCommit
};

// Application content only: a commit on this road is refused by MLS before
// anything is merged (it must come as a commit frame, through its checks).
GroupDecryptOutcome decrypt_group_message(mls::MlsManager& mls, base::Env& env, const std::string& group_id,
                                          base::Bytes ciphertext, const std::string& sender) {
  using K = GroupDecryptOutcome::Kind;
  // The id comes from the frame as received, so it is checked before it is used to look anything
  // up in MLS.
  if (auto valid = core::validate_group_id(group_id); !valid) {
    KLOG_WARN(kGroupMeshTarget, "Dropping group message with invalid group id", {"group_id", group_id},
              {"error", valid.error().display()});
    return {K::Dropped, {}, {}};
  }
  // Must be read before the next statement moves the bytes into the envelope. The answer matters
  // only if the group turns out to be unknown.
  const bool framing = mls::is_mls_message(ciphertext);
  mls::EncryptedMessage envelope{group_id, mls::MlsMessageType::Application, 0, std::move(ciphertext), sender,
                                 static_cast<std::uint64_t>(env.wall_clock_ms())};
  auto processed = mls.process_group_message(envelope, sender, mls::GroupContent::ApplicationOnly);
  if (processed) {
    // An optional inside an expected: an empty optional is a success that carried no application
    // text, not an error.
    if (processed->has_value()) return {K::Plaintext, std::move(**processed), {}};
    KLOG_DEBUG(kGroupMeshTarget, "MLS returned no plaintext (commit/proposal consumed), not an application message",
               {"group_id", group_id});
    return {K::HandshakeConsumed, {}, {}};
  }
  const mls::MlsError& e = processed.error();
  // The errors are sorted by whether waiting can help. A sender or leaf that does not prove its
  // identity is refused for good, while a group or epoch this device has not reached yet gives
  // Retry.
  switch (e.kind()) {
    case mls::MlsError::Kind::SenderIdentityMismatch:
      KLOG_ERROR(kGroupMeshTarget, "SECURITY: wire sender does not match MLS-authenticated sender, rejecting group message",
                 {"group_id", group_id}, {"claimed", e.message()}, {"authenticated", e.second()});
      return {K::Rejected, {}, {}};
    case mls::MlsError::Kind::LeafAddressMismatch:
      KLOG_ERROR(kGroupMeshTarget, "SECURITY: group leaf does not prove the identity it claims, rejecting group message",
                 {"group_id", group_id}, {"sender", sender}, {"error", e.display()});
      return {K::Rejected, {}, {}};
    case mls::MlsError::Kind::UnsupportedSender:
      KLOG_ERROR(kGroupMeshTarget, "SECURITY: rejecting a group message from an unsupported sender role",
                 {"group_id", group_id}, {"sender", sender}, {"error", e.display()});
      return {K::Rejected, {}, {}};
    case mls::MlsError::Kind::GroupNotFound:
      // Real MLS framing for an unknown group can simply have overtaken its Welcome, and receive
      // drains the buffer once that Welcome is taken in. Bytes that are not MLS framing would not
      // open then either, so they are not buffered.
      if (framing) {
        KLOG_WARN(kGroupMeshTarget, "Failed to decrypt group message (may be out-of-order, buffering)",
                  {"group_id", group_id}, {"error", e.display()});
        return {K::Retry, {}, {}};
      }
      KLOG_DEBUG(kGroupMeshTarget, "Group message payload is not MLS framing and no local group state exists",
                 {"group_id", group_id});
      return {K::NotMlsFraming, {}, {}};
    case mls::MlsError::Kind::Decryption:
    case mls::MlsError::Kind::SessionDesync:
      KLOG_WARN(kGroupMeshTarget, "Failed to decrypt group message (may be out-of-order, buffering)",
                {"group_id", group_id}, {"error", e.display()});
      return {K::Retry, {}, {}};
    case mls::MlsError::Kind::CommitNotAuthorized:
      // Nothing is logged here: the error travels with the outcome because report_unauthorized
      // needs the members it names as added and removed.
      return {K::UnauthorizedCommit, {}, e};
    default:
      KLOG_WARN(kGroupMeshTarget, "Failed to decrypt group message", {"group_id", group_id}, {"error", e.display()});
      // A second question tells a bad message from bad storage. If has_group itself fails, the
      // group's state cannot be read and a buffered message is kept; if it answers at all, even
      // with false, this message is the one given up.
      if (auto readable = mls.has_group(group_id); !readable) return {K::Unreadable, {}, {}};
      return {K::Dropped, {}, {}};
  }
}

// RFC 3339 with the offset written as +00:00.
std::string group_event_timestamp(base::Env& env) {
  std::string text = base::UtcDateTime::from_unix_ms(env.wall_clock_ms()).to_rfc3339();
  // Only a trailing Z is rewritten, so a time ending in 12:30:05Z becomes 12:30:05+00:00. Text
  // that is empty or ends otherwise is returned as it is.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

ProtocolError groups_mls_failure(const mls::MlsError& e) { return ProtocolError(e); }

// A decrypted message's sealed reply and forwarding record; one that does
// not open leaves the text to go alone.
void open_sealed_extras(mls::MlsManager& mls, GroupMlsMessagePayload& frame, const std::string& sender) {
  // The record is opened into the frame in place, so callers must do this before they pass on the
  // frame's reply_to and forward_info.
  if (auto opened = open_message_record(mls, frame); !opened)
    KLOG_WARN(kGroupMeshTarget, kSealedFrameRefusedLog, {"group_id", frame.group_id},
              {"sender", sender}, {"error", opened.error()});
}

}  // namespace

// Marks one of the module's own calls in progress: only within one do the
// pending state's ports act and group messages reach the host.
class GroupsModule::CallScope {
 public:
  // A count and not a flag, because calls can nest: it goes from 1 to 2 and back to 1, and the end
  // of the inner scope leaves the outer one in force.
  explicit CallScope(GroupsModule& module) : module_(module) { ++module.calls_in_progress_; }
  ~CallScope() { --module_.calls_in_progress_; }
  // A copy would lower the count a second time when destroyed, so copying is ruled out.
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  GroupsModule& module_;
};

GroupsViews GroupsViews::from(ModuleContext& context) {
  // The values are positional and must stay in the order in which GroupsViews takes them.
  return {context.config(),  context.sending(), context.outbox(),  context.peer_facts(), context.capabilities(),
          context.sessions(), context.inbound(), context.events(),  context.storage(),    context.links(),
          context.ports()};
}

// The three ports are stored in pending_ and called later, so they read mls_ and
// calls_in_progress_ at that moment. Outside a call, forgetting a seen id answers false and a
// detected fork raises no event.
GroupsModule::GroupsModule(base::Env& env, GroupsViews views)
    : env_(env), views_(views),
      pending_(env, GroupPendingPorts{
                        [this](const core::MessageId& id) {
                          return calls_in_progress_ > 0 && views_.inbound.forget_seen(core::display_message_id(id));
                        },
                        [this](const std::string& group_id) -> std::optional<std::uint64_t> {
                          // The manager can be missing even inside a call: the fallback sweep in
                          // tick runs under a bare CallScope with nothing borrowed. The epoch is
                          // then simply unknown.
                          if (mls_ == nullptr) return std::nullopt;
                          auto info = mls_->group_info(group_id);
                          if (!info || !*info) return std::nullopt;
                          return (*info)->epoch;
                        },
                        [this](const std::string& group_id, std::optional<std::uint64_t> epoch) {
                          if (calls_in_progress_ > 0)
                            views_.events.emit(protocol::ProtocolEvent(protocol::event::GroupEpochForkDetected{group_id, epoch}));
                        },
                    }) {}

std::span<const protocol::MarkerClaim> GroupsModule::markers() const { return kGroupClaims; }

// Runs call with the MLS manager borrowed from storage and a GroupMembership built over it. Calls
// may nest: only the outermost, which finds held_frames_ null, holds writes and commits them, and
// an inner one adds its frames to the outer list. An error returned by call does not cancel the
// commit, so what was held up to then is still stored and sent.
template <class T, class F>
GroupsResult<T> GroupsModule::with_membership(F&& call) {
  CallScope scope(*this);
  std::optional<GroupsResult<T>> out;
  auto ran = views_.storage.with_mls([&](mls::MlsManager& mls) {
    mls::MlsManager* previous = mls_;
    mls_ = &mls;
    const bool outermost = held_frames_ == nullptr;
    std::vector<mls::OutboundFrame> frames;
    if (outermost) {
      // Done before this call starts to hold anything, so changes left unfinished earlier go out
      // ahead of the new ones. While sending is not running they are left for a later call.
      if (mls.has_unfinished_changes() && views_.sending.running())
        mls.send_unfinished_changes([&](const mls::OutboundFrame& f) {
          send_held_frame(f);
          return true;
        });
      // Points at a vector local to this lambda, so it must be null again before the lambda ends;
      // commit sees to that.
      held_frames_ = &frames;
      mls.hold_writes();
    }
    // What the call held goes out however it ends; a panic's unwinding too,
    // as every write went at once before writes were held.
    auto commit = [this, &mls, &frames]() -> std::expected<void, mls::MlsError> {
      // Cleared before the frames are moved away, so that nothing made from here on adds to a list
      // that has already been taken.
      held_frames_ = nullptr;
      return mls.commit_held_writes(std::move(frames), [this](const mls::OutboundFrame& f) { send_held_frame(f); });
    };
    // Commits when an exception leaves call. It is declared after frames and commit, so it is
    // destroyed before them and can still use both. The result is thrown away because there is no
    // caller left to hand it to during unwinding. An inner call is never armed, as its frames
    // belong to the outer one.
    struct OnUnwind {
      decltype(commit)& run;
      bool armed;
      ~OnUnwind() {
        if (armed) (void)run();
      }
    } on_unwind{commit, outermost};
    CoreGroupPort port(views_, relay_road_, held_frames_);
    GroupMembership membership(mls, env_, port, pending_, tables_);
    out.emplace(call(membership));
    // Disarmed as soon as call has returned; otherwise the destructor would commit a second time,
    // with frames already moved from.
    on_unwind.armed = false;
    if (outermost) {
      if (auto committed = commit(); !committed) {
        KLOG_WARN(kGroupMeshTarget, "Failed to store a group change; nothing of it was sent",
                  {"error", committed.error().display()});
        // Replaces whatever call returned, even a success, because the change it reports was not
        // stored.
        out.emplace(std::unexpected(groups_mls_failure(committed.error())));
      }
    }
    mls_ = previous;
  });
  // If MLS could not be lent, call never ran and out is empty, so this test has to come before out
  // is dereferenced.
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*out);
}

// Matches an acknowledgement with this device's own group controls; one for anything else ends
// here without effect. For a matched control the member's signed time is passed on in each case,
// but the log line and the event follow only if there is a refusal to tell.
void GroupsModule::signed_acknowledgement(const core::Message& sent, std::int64_t acknowledged_at) {
  const std::optional<OwnControlRefusals::Acknowledged> control =
      own_control_refusals_.acknowledged(sent, acknowledged_at);
  if (!control) return;
  const std::string member = sent.recipient.as_str();
  views_.inbound.hear_signed_time(member, acknowledged_at);
  if (!control->refusal_to_tell) return;
  KLOG_WARN(kGroupMeshTarget,
            "A member refused this device's group control as stamped ahead of its clock; this device shows a change "
            "the member does not",
            {"group_id", control->group_id}, {"member", member},
            {"control", std::string(group_control_name(control->kind))});
  views_.events.emit(protocol::ProtocolEvent(protocol::event::GroupControlDropped{
      control->group_id, views_.peer_facts.local_user_id(), std::string(group_control_name(control->kind)),
      std::string(kControlStampedAhead), member}));
}

// The port is built without held_frames_, so the frame is sent and not added to a list again. A
// failed send is logged and goes no further, since the change behind the frame is not undone for
// it.
void GroupsModule::send_held_frame(const mls::OutboundFrame& frame) {
  CoreGroupPort port(views_, relay_road_);
  if (auto sent = port.send_group_control(frame.recipient, frame.content); !sent)
    KLOG_WARN(kGroupMeshTarget, "Failed to send a group control frame", {"member", frame.recipient},
              {"error", sent.error()});
}

// Runs the branch for the marker under one membership call and returns the outcome that settles
// the acknowledgement. Consumed means the sender is done; undecryptable and rejected both leave
// the message unacknowledged, so that it is sent again.
DispatchOutcome GroupsModule::receive(const protocol::Inbound& inbound) {
  const std::string message_id = core::display_message_id(inbound.message.id);
  const std::string& sender = inbound.sender();
  // When its sender signed it: what orders it among the sender's controls.
  std::optional<std::uint64_t> signed_at;
  // A time the signature does not cover is not used for ordering, and the stamp then carries none.
  // Negative times are left out too, because the cast would turn -1 into 18446744073709551615,
  // later than any real time.
  if (inbound.timestamp_signed && inbound.message.timestamp >= 0)
    signed_at = static_cast<std::uint64_t>(inbound.message.timestamp);
  auto handled = with_membership<DispatchOutcome>([&](GroupMembership& m) -> GroupsResult<DispatchOutcome> {
    if (inbound.marker == kGroupMessageMarker) return handle_group_message(inbound, m);
    if (inbound.marker == kGroupWelcomeMarker) {
      const GroupMembership::WelcomeTaken taken = m.handle_group_welcome(message_id, sender, inbound.body);
      const std::optional<std::string>& group_id = taken.group_id;
      // joined is taken to imply that group_id is set. The work is only queued, as MLS is still
      // held here.
      if (taken.joined) group_space_work_.push_back(GroupSpaceWork{*group_id, sender, {}, "group_joined"});
      // What waited for this Welcome can be taken in now.
      if (group_id) {
        // A Welcome can name a group without this device having joined it, so MLS is asked whether
        // the group is there.
        if (auto has = m.mls().has_group(*group_id); has && *has) {
          // Commits go first: each one applied can move the group to a later epoch, and buffered
          // messages sealed for that epoch open only afterwards. The same order holds wherever the
          // two are called together.
          retry_commits(*group_id, m);
          drain_group_message_buffer(*group_id, m);
        }
      }
    } else if (inbound.marker == kGroupCommitMarker) {
      // The id is marked before the commit is tried. A resend of a commit that is still buffered
      // is therefore consumed here, and further attempts come from the buffer through
      // retry_commits.
      if (!pending_.mark_handled(message_id)) {
        KLOG_DEBUG(kGroupMeshTarget, "Duplicate commit message, skipping", {"msg_id", message_id});
        return DispatchOutcome::consumed();
      }
      // Only Applied and NotYet need more work. With any other outcome the commit is finished and
      // falls through to consumed.
      const GroupCommitOutcome outcome = m.handle_group_commit(sender, inbound.body);
      if (outcome.kind == GroupCommitOutcome::Kind::Applied) {
        retry_commits(outcome.group_id, m);
        drain_group_message_buffer(outcome.group_id, m);
      } else if (outcome.kind == GroupCommitOutcome::Kind::NotYet) {
        // Sender and payload are kept just as they came, because retry_commits passes both to
        // handle_group_commit again.
        pending_.buffer_commit(outcome.group_id,
                               PendingCommit{sender, message_id, std::string(inbound.body), env_.monotonic_ns(), 0});
      }
    } else {
      using ControlKind = GroupMembership::ControlRecord::Kind;
      // Leave, role change and rename share this step. Their handlers take the opened record, so
      // none of them may run until the switch has let a Record through.
      GroupMembership::ControlRecord control = m.unseal_control(inbound.marker, sender, inbound.body);
      switch (control.kind) {
        case ControlKind::Record: break;
        // Sealed for an epoch still to come: the sender's resend finds us there.
        // One whose epoch key is gone is not counted delivered either.
        case ControlKind::Later:
        case ControlKind::Unopened: return DispatchOutcome::undecryptable();
        case ControlKind::Unsealed:
          views_.inbound.warn_plaintext_rejected_once(sender, std::string(kUnsealedControlRejected));
          return DispatchOutcome::rejected();
        case ControlKind::Dropped: return DispatchOutcome::consumed();
      }
      const ControlStamp stamp{signed_at, control.epoch};
      if (inbound.marker == kGroupLeaveMarker)
        m.handle_group_leave(message_id, sender, control.record, stamp);
      else if (inbound.marker == kGroupRoleChangeMarker)
        m.handle_group_role_change(message_id, sender, control.record, stamp);
      else if (inbound.marker == kGroupRenameMarker)
        m.handle_group_rename(message_id, sender, control.record, stamp);
    }
    return DispatchOutcome::consumed();
  });
  // Both run once with_membership has let MLS go, and also when it failed, so that work already
  // queued does not lie until the next message.
  hand_group_space_work();
  reseal_space_frames();
  if (!handled) {
    KLOG_WARN(kGroupMeshTarget, "MLS unavailable, dropping group message", {"group_id", std::string()},
              {"error", handled.error().display()});
    // Nothing was taken in: unacknowledged, so that the sender tries again.
    return DispatchOutcome::rejected();
  }
  return *handled;
}

// Puts the group's buffered commits through the same handling as fresh ones. The outcome goes back
// to pending_, which owns the queue.
void GroupsModule::retry_commits(const std::string& group_id, GroupMembership& membership) {
  pending_.expire_pending_commits(group_id, [&](const PendingCommit& c) {
    return membership.handle_group_commit(c.sender, c.payload);
  });
}

void GroupsModule::report_unauthorized(const std::string& group_id, const mls::MlsError& error,
                                       GroupMembership& membership) {
  // Reached only for an UnauthorizedCommit outcome, which is why the reason is fixed. The members
  // concerned come from the MLS error.
  membership.report_unauthorized_membership_change(
      UnauthorizedChange{group_id, error.message(), error.added(), error.removed(), "sender_not_admin", true});
}

// message_id is the id shown to the host and may be the one shared by all copies, while
// carrying_id names the copy that arrived and is to be acknowledged. The result tells the caller
// whether it may acknowledge.
bool GroupsModule::emit_group_message(const std::string& group_id, const std::string& sender, std::string text,
                                      const std::string& message_id, const std::optional<std::string>& reply_to,
                                      const std::optional<core::ForwardInfo>& forward_info,
                                      const std::string& carrying_id, bool ack_due) {
  // Outside a call nothing is raised, yet the message counts as taken.
  if (calls_in_progress_ == 0) return true;
  GroupMessageBody body = compose_group_message_body(std::move(text), forward_info, sender);
  protocol::event::GroupMessageReceived event{group_id,
                                               sender,
                                               std::move(body.content),
                                               group_event_timestamp(env_),
                                               message_id,
                                               reply_to,
                                               std::move(body.forward_info),
                                               std::move(body.media_metadata),
                                               std::move(body.content_type)};
  return views_.events.raise_group_message(carrying_id, ack_due, std::move(event));
}

// Parses the frame, weeds out copies, decrypts, then sends the content either to the group space
// or to the host. The carrying id is marked as handled before decryption, so an exit that opened
// nothing has to go through not_opened, while a buffered message keeps its mark.
DispatchOutcome GroupsModule::handle_group_message(const protocol::Inbound& inbound, GroupMembership& membership) {
  const std::string& sender = inbound.sender();
  // A message nothing was opened of is never acknowledged: its sender tries
  // again, and reports it failed if it never opens. Each copy is examined anew.
  const std::string carrying_id = core::display_message_id(inbound.message.id);
  auto not_opened = [&] {
    // Takes the mark back. If it stayed, the sender's next try would be found among the handled
    // ids and acknowledged as a duplicate although nothing of it was ever read.
    pending_.handled_group_ids().erase(carrying_id);
    return DispatchOutcome::rejected();
  };
  auto frame = GroupMlsMessagePayload::from_json(inbound.body);
  if (!frame) {
    KLOG_WARN(kGroupMeshTarget, "Failed to parse GroupMlsMessage payload", {"sender", sender});
    return not_opened();
  }
  // A reference into frame, so frame must not be moved from or replaced as a whole further down.
  const std::string& group_id = frame->group_id;
  // Runs before the buffering below, so a message kept for later is stored with the clear record
  // already gone and cannot bring it back when it is drained.
  if (views_.config.encryption.require_encryption && !frame->sealed && (frame->reply_to || frame->forward_info)) {
    // The text is MLS's and still goes; the record beside it was readable on the way.
    KLOG_WARN(kGroupMeshTarget, "Leaving out a group message's record sent in the clear (encryption policy)",
              {"group_id", group_id}, {"sender", sender});
    views_.inbound.warn_plaintext_rejected_once(sender, std::string(kUnsealedRecordRejected));
    frame->reply_to.reset();
    frame->forward_info.reset();
  }
  HandledGroupIds& handled = pending_.handled_group_ids();
  // The same message can arrive under different carrying ids, so the id inside the frame is looked
  // up as well, where there is one.
  if (handled.contains(carrying_id) || (frame->message_id && handled.contains(*frame->message_id))) {
    // Marked does not mean delivered: a message that got Retry is marked and sits in this queue.
    // It is searched under both ids, and if found the copy stays unacknowledged, because the
    // buffered one can still expire unread.
    const auto* queue = pending_.pending_group_messages().queues().queue(group_id);
    bool waiting = false;
    if (queue)
      for (const auto& e : *queue)
        if (e.message_id == carrying_id || (e.group_message_id && e.group_message_id == carrying_id) ||
            (frame->message_id && (e.message_id == *frame->message_id || e.group_message_id == frame->message_id)))
          waiting = true;
    if (waiting) {
      KLOG_DEBUG(kGroupMeshTarget, "Duplicate of a still-pending group message, deferring ACK", {"group_id", group_id},
                 {"msg_id", carrying_id});
      return DispatchOutcome::undecryptable();
    }
    KLOG_DEBUG(kGroupMeshTarget, "Duplicate group message, skipping", {"group_id", group_id}, {"msg_id", carrying_id});
    return DispatchOutcome::consumed();
  }
  handled.insert(carrying_id, env_.monotonic_ns());
  // Old ids are cleared here as soon as the table asks for it, so a burst of messages need not
  // wait for tick.
  if (handled.needs_sweep()) pending_.sweep_group_pending_state();
  // A copy of a group-space frame taken in before: its key is spent, so it
  // is answered from what was kept and handed over again.
  if (const GroupSpaceIntake::Frame* kept = intake_.find(carrying_id, group_id, sender)) {
    KLOG_DEBUG(kGroupMeshTarget, "Copy of a group-space frame already taken in", {"group_id", group_id},
               {"msg_id", carrying_id});
    // The frame is copied, since intake_ goes on owning it for the next copy. The last value is
    // left empty for frames; joins and added members carry a word there and no frame.
    group_space_work_.push_back(GroupSpaceWork{kept->group_id, kept->member, kept->frame, {}});
    return DispatchOutcome::consumed();
  }
  auto bytes = decode_base64_payload(frame->ciphertext);
  if (!bytes) {
    KLOG_WARN(kGroupMeshTarget, "Failed to decode group message ciphertext", {"group_id", group_id},
              {"error", bytes.error()});
    return not_opened();
  }
  using K = GroupDecryptOutcome::Kind;
  // Only the decoded bytes are given away. frame->ciphertext keeps the base64 text, which is what
  // Retry buffers.
  GroupDecryptOutcome outcome = decrypt_group_message(membership.mls(), env_, group_id, std::move(*bytes), sender);
  switch (outcome.kind) {
    case K::Plaintext: break;
    case K::HandshakeConsumed:
      // A handshake MLS has taken in can have moved the group on, so what was waiting is tried at
      // once.
      retry_commits(group_id, membership);
      drain_group_message_buffer(group_id, membership);
      return DispatchOutcome::consumed();
    case K::Rejected:
    case K::NotMlsFraming:
    case K::Dropped:
    case K::Unreadable: return not_opened();
    case K::Retry:
      // Keeps what is needed to finish later: the road it arrived on, for the acknowledgement
      // withheld now, and the sealed record with its epoch, so that reply and forwarding can still
      // be opened.
      pending_.buffer_group_message(
          group_id, PendingGroupMessage{sender, carrying_id, frame->ciphertext, frame->message_id, frame->reply_to,
                                        frame->forward_info, env_.monotonic_ns(), inbound.arrived_on, frame->sealed,
                                        frame->epoch});
      return DispatchOutcome::undecryptable();
    // Settled once it is reported. The mark stays, so a resend is consumed as a duplicate and does
    // not raise a second report while the id is kept.
    case K::UnauthorizedCommit: report_unauthorized(group_id, *outcome.error, membership); return DispatchOutcome::consumed();
  }
  std::string text(base::as_chars(outcome.plaintext));
  if (!base::is_valid_utf8(text)) {
    KLOG_WARN(kGroupMeshTarget, "Decrypted group payload is not valid UTF-8, dropping", {"group_id", group_id});
    return not_opened();
  }
  // Data-layer frames belong to the group space, never shown as text.
  if (text.starts_with(kGroupsDataMarker)) {
    // Text made of the marker followed by abc hands on just abc. No message event is raised for
    // it.
    take_data_frame(group_id, sender, text.substr(kGroupsDataMarker.size()), carrying_id,
                    inbound.message.requires_ack);
    return DispatchOutcome::consumed();
  }
  const std::string delivered_id = frame->message_id.value_or(carrying_id);
  // Marks the shared id as well. If copy A carries message id M, both A and M are now known, and a
  // later copy B carrying M is answered as a duplicate without being decrypted.
  if (delivered_id != carrying_id) handled.insert(delivered_id, env_.monotonic_ns());
  open_sealed_extras(membership.mls(), *frame, sender);
  KLOG_INFO(kGroupMeshTarget, "Decrypted mesh group message", {"group_id", group_id});
  if (emit_group_message(group_id, sender, std::move(text), delivered_id, frame->reply_to, frame->forward_info,
                         carrying_id, inbound.message.requires_ack))
    return DispatchOutcome::consumed();
  // Not kept: unacknowledged, so the sender's resend (a duplicate here) is answered.
  return DispatchOutcome::undecryptable();
}

// The frame is kept only where an acknowledgement is due. If that acknowledgement gets lost the
// sender sends a copy, whose key is already spent, and handle_group_message then answers it from
// the kept frame.
void GroupsModule::take_data_frame(const std::string& group_id, const std::string& member, std::string frame,
                                   const std::string& carrying_id, bool ack_due) {
  // A frame the store could not take is still applied: only its copies go unanswered.
  if (ack_due)
    (void)intake_.keep(views_.storage.persist_context(), carrying_id, GroupSpaceIntake::Frame{group_id, member, frame});
  // The last use of frame, so it can be moved; keeping it above has to come first.
  group_space_work_.push_back(GroupSpaceWork{group_id, member, std::move(frame), {}});
}

// Tries the group's buffered messages in passes. A pass that consumed a handshake is followed by
// another, since the group may have moved on and entries kept before may open now. Each repeat has
// used up at least that one entry, and the loop ends when the queue is empty or a pass met no
// handshake.
void GroupsModule::drain_group_message_buffer(const std::string& group_id, GroupMembership& membership) {
  using K = GroupDecryptOutcome::Kind;
  auto& queues = pending_.pending_group_messages().queues();
  // Lives across all passes and holds both carrying ids and shared message ids of what this drain
  // has opened.
  std::set<std::string> delivered;
  auto deferred_ack = [&](const PendingGroupMessage& e) {
    // Without a recorded road there is nowhere to send an acknowledgement, so such an entry gets
    // none.
    if (calls_in_progress_ == 0 || !e.received_via) return;
    if (auto sent = views_.sending.send_deferred_delivery_ack(e.sender, e.message_id, *e.received_via); !sent)
      KLOG_WARN(kGroupMeshTarget, "Failed to send deferred group message acknowledgement", {"group_id", group_id},
                {"msg_id", e.message_id}, {"error", sent.error().display()});
  };
  for (;;) {
    // Takes the whole list out of the queue, so the loop works on entries it owns. Whatever is not
    // moved to kept is gone after the pass.
    auto entries = queues.take(group_id);
    if (entries.empty()) return;
    decltype(entries) kept;
    bool handshake = false;
    for (auto& e : entries) {
      // Say copies A and B of message M are both buffered. A is delivered and puts A and M in the
      // set; B is then found by M and acknowledged without being decrypted again.
      if (delivered.contains(e.message_id) || (e.group_message_id && delivered.contains(*e.group_message_id))) {
        KLOG_DEBUG(kGroupMeshTarget, "Buffered copy of a message this drain already delivered, dropping",
                   {"group_id", group_id}, {"msg_id", e.message_id});
        deferred_ack(e);
        continue;
      }
      // An entry exactly 300 seconds old is still tried, and one nanosecond more drops it. A
      // buffered time ahead of now counts as an age of zero.
      if (elapsed_ns(env_.monotonic_ns(), e.buffered_at) > kGroupPendingLifetimeNs) {
        KLOG_DEBUG(kGroupMeshTarget, "Dropping expired pending group message", {"group_id", group_id},
                   {"msg_id", e.message_id});
        pending_.forget_buffered_group_message(e.message_id);
        continue;
      }
      auto bytes = decode_base64_payload(e.ciphertext);
      if (!bytes) continue;
      GroupDecryptOutcome outcome = decrypt_group_message(membership.mls(), env_, group_id, std::move(*bytes), e.sender);
      // In this switch, break goes on to the plaintext handling below, while continue moves the
      // for loop to the next entry.
      switch (outcome.kind) {
        case K::Plaintext: break;
        case K::HandshakeConsumed: handshake = true; continue;
        case K::Retry:
        // Both can still open later, Retry when the group catches up and Unreadable when the
        // stored state reads again. The entry moves as a whole with its original buffered_at, so
        // waiting another round does not extend its lifetime.
        case K::Unreadable: kept.push_back(std::move(e)); continue;
        case K::UnauthorizedCommit: report_unauthorized(group_id, *outcome.error, membership); continue;
        case K::Rejected:
        case K::NotMlsFraming:
        case K::Dropped: pending_.forget_buffered_group_message(e.message_id); continue;
      }
      std::string text(base::as_chars(outcome.plaintext));
      if (!base::is_valid_utf8(text)) {
        KLOG_WARN(kGroupMeshTarget, "Decrypted group payload is not valid UTF-8, dropping", {"group_id", group_id});
        continue;
      }
      delivered.insert(e.message_id);
      if (text.starts_with(kGroupsDataMarker)) {
        // A recorded road means deferred_ack will answer the sender, so the frame is kept in case
        // that answer is lost.
        take_data_frame(group_id, e.sender, text.substr(kGroupsDataMarker.size()), e.message_id,
                        e.received_via.has_value());
        // Comes after the frame is kept, because the acknowledgement ends the sender's resending.
        deferred_ack(e);
        continue;
      }
      KLOG_INFO(kGroupMeshTarget, "Delivered buffered group message after group state caught up",
                {"group_id", group_id}, {"msg_id", e.message_id});
      if (e.group_message_id) {
        // Copies that arrive after this drain are recognised by the shared id too, just as for a
        // message opened on arrival.
        pending_.handled_group_ids().insert(*e.group_message_id, env_.monotonic_ns());
        delivered.insert(*e.group_message_id);
      }
      // Puts together again the frame that open_sealed_extras works on. The ciphertext stays
      // empty, as it has been opened already, and epoch and sealed come from the entry. sender,
      // message_id and group_message_id are not moved, since they are still used below.
      GroupMlsMessagePayload extras{group_id, {}, e.epoch, std::move(e.reply_to), std::move(e.forward_info), {},
                                    std::move(e.sealed)};
      open_sealed_extras(membership.mls(), extras, e.sender);
      // Kept for the host when acknowledged, or handed over once by the relay.
      if (emit_group_message(group_id, e.sender, std::move(text), e.group_message_id.value_or(e.message_id),
                             extras.reply_to, extras.forward_info, e.message_id,
                             e.received_via.has_value() || e.relay_copy))
        deferred_ack(e);
    }
    // Has to happen before retry_commits and the next take, or the entries kept in this pass would
    // be missing from the following one.
    queues.put_back(group_id, std::move(kept));
    if (!handshake) return;
    retry_commits(group_id, membership);
  }
}

// membership is null when MLS cannot be had. current_epoch and roster cope with that, but
// self_update dereferences the pointer, so it may be called only while mls_available answers true.
// The port must not outlive the membership call it was made for.
ForkResolutionPort GroupsModule::fork_resolution_port(GroupMembership* membership) {
  ForkResolutionPort port;
  port.local_user_id = views_.peer_facts.local_user_id();
  port.current_epoch = [membership](const std::string& group_id) -> std::optional<std::uint64_t> {
    if (membership == nullptr || !core::validate_group_id(group_id)) return std::nullopt;
    auto info = membership->mls().group_info(group_id);
    if (!info || !*info) return std::nullopt;
    return (*info)->epoch;
  };
  port.roster = [this, membership](const std::string& group_id) -> std::optional<Roster> {
    if (membership != nullptr && core::validate_group_id(group_id))
      if (auto verified = membership->verified_group_roster(group_id)) return std::move(*verified);
    // The cached roster answers when there is no MLS, when the id is invalid or when the verified
    // roster cannot be obtained.
    return tables_.roster_cache.get(group_id);
  };
  port.mls_available = [membership] { return membership != nullptr; };
  port.self_update = [membership](const std::string& group_id) -> std::expected<ForkKeyUpdate, std::string> {
    if (auto valid = core::validate_group_id(group_id); !valid) return std::unexpected(valid.error().display());
    auto update = membership->fork_key_update(group_id);
    if (!update) return std::unexpected(std::move(update.error()));
    return ForkKeyUpdate{std::move(update->first), update->second};
  };
  port.send = [this](const std::string& member, const std::string& content) -> std::expected<void, std::string> {
    // held_frames_ is read at the time of sending. Inside tick's membership call the frame joins
    // the held ones and goes out with the commit.
    CoreGroupPort port(views_, relay_road_, held_frames_);
    return port.send_group_control(member, content);
  };
  return port;
}

// Sweeps the pending state, resolves epoch forks and reruns leave elections under one membership
// call. Trouble with MLS is not passed on as an error: the fallback does what is possible without
// it.
std::expected<void, ProtocolError> GroupsModule::tick() {
  auto swept = with_membership<bool>([&](GroupMembership& m) -> GroupsResult<bool> {
    pending_.sweep_group_pending_state();
    resolve_epoch_forks(pending_.epoch_forks(), env_.monotonic_ns(), fork_resolution_port(&m));
    m.rerun_leave_elections();
    return true;
  });
  hand_group_space_work();
  reseal_space_frames();
  // with_membership's own scope has ended by now, and without a new one the ports of the pending
  // state would not act. This branch is also taken when the held writes could not be stored, so
  // sweep and fork resolution may run twice in one tick.
  if (!swept) {
    // Without MLS the buffers still age out.
    CallScope scope(*this);
    pending_.sweep_group_pending_state();
    resolve_epoch_forks(pending_.epoch_forks(), env_.monotonic_ns(), fork_resolution_port(nullptr));
  }
  // Works on the fork records alone, so it runs on both roads, and only after resolution has had
  // its turn.
  purge_epoch_forks(pending_.epoch_forks(), env_.monotonic_ns());
  return {};
}

protocol::ModuleRestore GroupsModule::restore(persistence::DeleteBudget& share) {
  // The old state is put aside before anything is loaded. tables_ is moved out and starts empty,
  // while intake_ and space_sends_ are copied, because they are then reloaded in place.
  CallScope scope(*this);
  auto saved = std::make_shared<std::tuple<GroupMembershipTables, GroupSpaceIntake, GroupSpaceSends>>(
      std::move(tables_), intake_, space_sends_);
  tables_ = GroupMembershipTables{};
  // Both loads draw on the same delete budget, the intake first.
  intake_.restore(views_.storage.persist_context(), &share);
  space_sends_.restore(views_.storage.persist_context(), &share);
  // Puts the three saved states back. It moves out of saved, so it works once, and it uses this,
  // so it must not outlive the module.
  return {[this, saved] {
            tables_ = std::move(std::get<0>(*saved));
            intake_ = std::move(std::get<1>(*saved));
            space_sends_ = std::move(std::get<2>(*saved));
          },
          {}};
}

void GroupsModule::started() { reseal_space_frames(); }

GroupsResult<mls::MlsGroupInfo> GroupsModule::create_group(std::string name) {
  auto created = with_membership<mls::MlsGroupInfo>([&](GroupMembership& m) -> GroupsResult<mls::MlsGroupInfo> {
    auto id = m.create_group(name);
    if (!id) return std::unexpected(std::move(id.error()));
    // Read back within the same call, so the caller gets the group as MLS holds it. A failed read
    // and a group that is not there are told apart by two different errors.
    auto info = m.mls().group_info(*id);
    if (!info) return std::unexpected(groups_mls_failure(info.error()));
    if (!*info) return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::GroupNotFound, *id));
    views_.events.emit(protocol::ProtocolEvent(protocol::event::GroupCreated{*id, name}));
    return std::move(**info);
  });
  // Told to the relay once MLS is let go: the relay road reads MLS itself.
  if (created && relay_road_ != nullptr) relay_road_->register_group(created->group_id, name, created->members);
  return created;
}

GroupsResult<std::vector<std::string>> GroupsModule::list_groups() {
  return with_membership<std::vector<std::string>>(
      [&](GroupMembership& m) -> GroupsResult<std::vector<std::string>> {
        auto ids = m.mls().list_groups();
        if (!ids) return std::unexpected(groups_mls_failure(ids.error()));
        std::vector<std::string> out;
        // MLS lists session ids among its groups, and they are left out so that callers see groups
        // alone.
        for (auto& id : *ids)
          if (!mls::is_session_id(id)) out.push_back(std::move(id));
        return out;
      });
}

void GroupsModule::enumerate_group_spaces() {
  auto ids = list_groups();
  if (!ids) return;  // the next discovery lists them again
  // Set once the list could be read, even if a roster below turns out unreadable. A failure of one
  // group is logged and does not keep the others from being read.
  tables_.group_spaces_enumerated = true;
  (void)with_membership<bool>([&](GroupMembership& m) -> GroupsResult<bool> {
    for (const auto& group_id : *ids) {
      if (m.roster_cache().contains(group_id)) continue;
      if (auto roster = m.verified_group_roster(group_id); !roster)
        KLOG_DEBUG(kGroupMeshTarget, "Group roster unreadable while enumerating group spaces", {"group_id", group_id},
                   {"error", roster.error().display()});
    }
    return true;
  });
}

// An unknown group is a success with an empty value here, unlike in group_roles, which answers
// GroupNotFound.
GroupsResult<std::optional<mls::MlsGroupInfo>> GroupsModule::group_info(const std::string& group_id) {
  return with_membership<std::optional<mls::MlsGroupInfo>>(
      [&](GroupMembership& m) -> GroupsResult<std::optional<mls::MlsGroupInfo>> {
        if (auto valid = core::validate_group_id(group_id); !valid)
          return std::unexpected(ProtocolError::invalid_argument(valid.error().display()));
        auto info = m.mls().group_info(group_id);
        if (!info) return std::unexpected(groups_mls_failure(info.error()));
        return std::move(*info);
      });
}

GroupsResult<std::map<std::string, mls::GroupRole>> GroupsModule::group_roles(const std::string& group_id) {
  return with_membership<std::map<std::string, mls::GroupRole>>(
      [&](GroupMembership& m) -> GroupsResult<std::map<std::string, mls::GroupRole>> {
        if (auto valid = core::validate_group_id(group_id); !valid)
          return std::unexpected(ProtocolError::invalid_argument(valid.error().display()));
        auto has = m.mls().has_group(group_id);
        if (!has) return std::unexpected(groups_mls_failure(has.error()));
        if (!*has) return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::GroupNotFound, group_id));
        auto metadata = m.mls().group_metadata(group_id);
        if (!metadata) return std::unexpected(groups_mls_failure(metadata.error()));
        // A group without metadata has no recorded roles. The empty map makes member_role answer
        // Member for everybody in it.
        if (!*metadata) return std::map<std::string, mls::GroupRole>{};
        return (*metadata)->roles;
      });
}

std::optional<Roster> GroupsModule::group_roster_for_data(const std::string& group_id) {
  auto roster = with_membership<std::optional<Roster>>(
      [&](GroupMembership& m) -> GroupsResult<std::optional<Roster>> { return m.group_roster_for_data(group_id); });
  // The caller cannot tell a failed membership call from a group that has no roster to give.
  if (!roster) return std::nullopt;
  return std::move(*roster);
}

bool GroupsModule::is_verified_group_admin(const std::string& group_id, const std::string& user_id) {
  auto admin = with_membership<bool>([&](GroupMembership& m) { return m.is_group_admin(group_id, user_id); });
  // Any failure on the way counts as not being an admin.
  return admin && *admin;
}

GroupsResult<mls::GroupRole> GroupsModule::member_role(const std::string& group_id,
                                                       const std::string& member) {
  auto roles = group_roles(group_id);
  if (!roles) return std::unexpected(std::move(roles.error()));
  auto it = roles->find(member);
  // Only recorded roles are in the map, so a name that is absent reads as Member. That also holds
  // for somebody who is not in the group at all, so this is no test of membership.
  return it == roles->end() ? mls::GroupRole::Member : it->second;
}

GroupsResult<void> GroupsModule::invite_to_group(const std::string& group_id, const std::string& invitee) {
  if (auto id = core::UserId::parse(invitee); !id)
    return std::unexpected(ProtocolError::invalid_argument("Invalid recipient user ID: " + id.error().display()));
  auto done = with_membership<void>([&](GroupMembership& m) -> GroupsResult<void> {
    // The inviter's right and the member limit are settled before a key package is fetched, so an
    // invitation refused on either ground takes none.
    auto admin = m.is_group_admin(group_id, m.local_user_id());
    if (!admin) return std::unexpected(std::move(admin.error()));
    if (!*admin)
      return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::PermissionDenied,
                                                      "Only admins can invite members"));
    if (auto room = m.check_member_limit(group_id, views_.config.group.max_group_members); !room)
      return std::unexpected(std::move(room.error()));
    auto package = views_.sessions.invite_key_package(invitee);
    if (!package) return std::unexpected(std::move(package.error()));
    auto invited = m.invite_to_group(group_id, invitee, *package);
    // Once MLS took the add the package is used up, whatever came after.
    if (invited || invited.error().kind() != ProtocolError::Kind::Mls) views_.sessions.invite_key_package_used(invitee);
    return invited;
  });
  if (done) {
    // Runs after the membership call has committed, so relay and group space hear only of an
    // invitation that was stored.
    register_with_relay(group_id);
    group_space_work_.push_back(GroupSpaceWork{group_id, invitee, {}, "member_added"});
    hand_group_space_work();
    reseal_space_frames();
  }
  return done;
}

void GroupsModule::register_with_relay(const std::string& group_id) {
  if (relay_road_ == nullptr) return;
  // Reads the cached roster and not MLS, so it belongs after the change. With no roster in the
  // cache nothing is registered.
  if (auto roster = tables_.roster_cache.get(group_id)) relay_road_->register_group(group_id, std::nullopt, *roster);
}

GroupsResult<void> GroupsModule::remove_from_group(const std::string& group_id,
                                                   const std::string& member) {
  auto removed =
      with_membership<void>([&](GroupMembership& m) { return m.remove_from_group(group_id, member); });
  // The relay is told only of a removal that succeeded, while the frames are gone through again in
  // either case.
  if (removed) register_with_relay(group_id);
  reseal_space_frames();
  return removed;
}

// A rename or role change may move the group to a fresh epoch first, and a
// leave takes the group away: what was sent at the old one goes again or goes.
GroupsResult<void> GroupsModule::rename_group(const std::string& group_id, std::string new_name) {
  auto renamed =
      with_membership<void>([&](GroupMembership& m) { return m.rename_group(group_id, std::move(new_name)); });
  reseal_space_frames();
  return renamed;
}

GroupsResult<void> GroupsModule::set_member_role(const std::string& group_id,
                                                 const std::string& member, mls::GroupRole role) {
  auto changed = with_membership<void>([&](GroupMembership& m) { return m.set_member_role(group_id, member, role); });
  reseal_space_frames();
  return changed;
}

GroupsResult<void> GroupsModule::leave_group(const std::string& group_id) {
  auto left = with_membership<void>([&](GroupMembership& m) { return m.leave_group(group_id); });
  reseal_space_frames();
  return left;
}

GroupsResult<GroupsModule::RichReadiness> GroupsModule::group_rich_readiness(const std::string& group_id) {
  auto roster = with_membership<Roster>([&](GroupMembership& m) -> GroupsResult<Roster> {
    // A cached roster answers without reading MLS; the id needs checking only on the way there.
    if (auto cached = m.roster_cache().get(group_id)) return std::move(*cached);
    if (auto valid = core::validate_group_id(group_id); !valid)
      return std::unexpected(ProtocolError::invalid_argument(valid.error().display()));
    auto info = m.mls().group_info(group_id);
    if (!info) return std::unexpected(groups_mls_failure(info.error()));
    if (!*info) return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::GroupNotFound, group_id));
    return std::move((*info)->members);
  });
  if (!roster) return std::unexpected(std::move(roster.error()));
  // Capabilities are looked up after MLS has been let go, both answers for the same roster.
  return RichReadiness{group_members_rich_capable(views_, *roster), rich_capability_missing(views_, *roster)};
}

GroupsResult<std::vector<std::string>> GroupsModule::send_group_message(
    const std::string& group_id, const std::string& content,
    std::optional<core::MessagePriority> priority, const std::optional<std::string>& reply_to) {
  // Receivers route content by how it begins, so a user's text that looks like an internal marker
  // is refused before it is sealed.
  if (protocol::has_reserved_prefix(content))
    return std::unexpected(
        ProtocolError::invalid_argument(protocol::kReservedPrefixRefusal));
  return send_group_payload(group_id, content, priority, reply_to, GroupRichExtras{});
}

GroupsResult<std::vector<std::string>> GroupsModule::forward_message_to_group(
    const core::Message& source, const std::string& group_id,
    std::optional<core::MessagePriority> priority) {
  if (protocol::has_reserved_prefix(source.content))
    return std::unexpected(
        ProtocolError::invalid_argument("Cannot forward a message with reserved internal prefix content"));
  if (source.content_type == core::ContentType::FileChunk)
    return std::unexpected(
        ProtocolError::invalid_argument("FileChunk is an internal content type and cannot be forwarded"));
  const core::ForwardInfo info = core::ForwardInfo::for_forward(source);
  // info is already the record the new copy will carry. A count equal to the maximum still passes,
  // and one above it is refused.
  if (info.forward_count > protocol::kMaxForwardCount)
    return std::unexpected(ProtocolError::invalid_argument(fmt::format(
        "Forward count {} exceeds maximum of {}", info.forward_count, protocol::kMaxForwardCount)));
  if (auto size = delivery::check_rich_extras_size(core::RichSendExtras{std::nullopt, source.media_metadata, info});
      !size)
    return std::unexpected(std::move(size.error()));
  // The source's reply is not carried over; its media metadata and content type are.
  return send_group_payload(group_id, source.content, priority, std::nullopt,
                            GroupRichExtras{info, source.media_metadata, source.content_type});
}

// Reads the roster and encrypts under the same membership call, so the members returned are those
// of the group state the text was sealed in.
GroupsResult<GroupsModule::GroupSealed> GroupsModule::seal_for_group(const std::string& group_id,
                                                                     std::string_view content,
                                                                     const std::optional<std::string>& reply_to,
                                                                     const std::optional<core::ForwardInfo>& forward_info) {
  return with_membership<GroupSealed>([&](GroupMembership& m) -> GroupsResult<GroupSealed> {
    auto roster = m.group_roster(group_id);
    if (!roster) return std::unexpected(std::move(roster.error()));
    auto encrypted = m.mls().encrypt_group_message(group_id, base::as_bytes(content));
    if (!encrypted) return std::unexpected(groups_mls_failure(encrypted.error()));
    // The epoch comes from the encryption itself, not from an earlier reading. Until the record is
    // sealed below, reply and forwarding record stand in the frame in the clear.
    GroupMlsMessagePayload frame{group_id, base::base64_encode(encrypted->ciphertext), encrypted->epoch, reply_to,
                                 forward_info, {}, {}};
    // While encryption is required the reply and forwarding record go sealed too.
    if (views_.config.encryption.require_encryption)
      if (auto sealed = seal_message_record(m.mls(), frame); !sealed)
        return std::unexpected(groups_mls_failure(sealed.error()));
    return GroupSealed{std::move(*roster), std::move(frame)};
  });
}

GroupsResult<GroupsModule::ReplicationStanding> GroupsModule::replication_standing(const std::string& group_id,
                                                                                  bool directed) {
  return with_membership<ReplicationStanding>([&](GroupMembership& m) -> GroupsResult<ReplicationStanding> {
    auto roster = m.group_roster(group_id);
    if (!roster) return std::unexpected(std::move(roster.error()));
    // The epoch stays 0 unless directed asks for it, so 0 then means that it was not read.
    ReplicationStanding out{std::move(*roster), 0};
    if (directed) {
      auto info = m.mls().group_info(group_id);
      if (!info) return std::unexpected(groups_mls_failure(info.error()));
      if (!*info) return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::GroupNotFound, group_id));
      out.epoch = (*info)->epoch;
    }
    return out;
  });
}

GroupsResult<std::optional<GroupsModule::ReplicationStanding>> GroupsModule::space_standing(
    const std::string& group_id) {
  return with_membership<std::optional<ReplicationStanding>>(
      [&](GroupMembership& m) -> GroupsResult<std::optional<ReplicationStanding>> {
        auto info = m.mls().group_info(group_id);
        if (!info) return std::unexpected(groups_mls_failure(info.error()));
        // A group that is not there is an answer here and not an error, unlike in
        // replication_standing. Roster and epoch below come from one reading, so they belong
        // together.
        if (!*info) return std::optional<ReplicationStanding>{};
        return std::optional<ReplicationStanding>{ReplicationStanding{std::move((*info)->members), (*info)->epoch}};
      });
}

GroupsResult<std::vector<std::string>> GroupsModule::send_group_payload(
    const std::string& group_id, const std::string& content,
    std::optional<core::MessagePriority> priority, const std::optional<std::string>& reply_to,
    const GroupRichExtras& extras) {
  // The roster decides what may be sealed; MLS is let go before key packages
  // go to members of unknown capability.
  auto roster = with_membership<Roster>([&](GroupMembership& m) { return m.group_roster(group_id); });
  if (!roster) return std::unexpected(std::move(roster.error()));
  auto plain = group_send_plaintext(views_, group_id, *roster, content, extras);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // The roster is read anew while sealing, and from here on the copies go to sealed->roster. If
  // membership changed after the first reading, the list matches the ciphertext and not the older
  // one.
  auto sealed = seal_for_group(group_id, plain->plaintext, reply_to, plain->frame_forward_info);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  GroupMlsMessagePayload& frame = sealed->frame;

  const core::MessagePriority p = priority.value_or(core::MessagePriority::Medium);
  if (relay_road_ != nullptr) {
    relay_road_->note_group_send(group_id, frame.epoch, true);
    // The ciphertext is not moved here, because the fan-out below still needs it if the relay does
    // not take the broadcast.
    const GroupCopies copies{group_id,       sealed->roster,     std::nullopt, frame.ciphertext, frame.epoch,
                             frame.reply_to, frame.forward_info, p,            frame.sealed};
    if (auto broadcast = relay_road_->try_relay_broadcast(copies)) {
      std::uint32_t others = 0;
      // A broadcast has a single message id, so the number of recipients is counted separately: a
      // roster of four that includes this user gives 3.
      for (const auto& member : sealed->roster) others += member != views_.peer_facts.local_user_id() ? 1 : 0;
      views_.events.emit(protocol::ProtocolEvent(protocol::event::GroupMessageSent{group_id, {*broadcast}, others}));
      return std::vector<std::string>{*broadcast};
    }
  }
  const GroupCopies copies{group_id,       sealed->roster,     std::nullopt, std::move(frame.ciphertext), frame.epoch,
                           frame.reply_to, frame.forward_info, p,            frame.sealed};
  // Reached without a relay road or when the broadcast was not taken; the members then get their
  // copies from here.
  GroupFanOut fan = hand_group_copies(views_, copies);
  const std::vector<std::string>& ids = fan.message_ids;
  const std::vector<std::string>& succeeded = fan.succeeded;
  const std::vector<std::string>& failed = fan.failed;
  bool others = false;
  for (const auto& member : sealed->roster) others = others || member != views_.peer_facts.local_user_id();
  // In a group with nobody else, succeeded is empty without anything having failed. That case
  // passes this test and ends as GroupMessageSent with a count of 0.
  if (others && succeeded.empty()) {
    views_.events.emit(protocol::ProtocolEvent(protocol::event::GroupMessagePartialFailure{group_id, failed, {}}));
    return std::unexpected(
        ProtocolError(protocol::TransportError(protocol::TransportError::Kind::SendFailed, "All group message sends failed")));
  }
  // Some copies failing is not an error for the caller. With two of three sent, the event lists
  // one failed and two succeeded members, and the ids are still returned.
  if (!failed.empty())
    views_.events.emit(protocol::ProtocolEvent(protocol::event::GroupMessagePartialFailure{group_id, failed, succeeded}));
  else
    views_.events.emit(protocol::ProtocolEvent(
        protocol::event::GroupMessageSent{group_id, ids, static_cast<std::uint32_t>(succeeded.size())}));
  return ids;
}

}  // namespace kestrane::groups
