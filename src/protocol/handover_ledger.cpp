/*
 * Keeps a stored record of each received message, file and final outcome until the host has the
 * event, so that a restart can raise it again. The hold functions write the record first and enter
 * it in the in-memory sets only when that succeeded; handed_over then deletes an outcome's record
 * and shrinks a received one to a mark without content. Message marks stay until seen_set_written,
 * file marks until prune_file_marks drops them by age or number. restore rebuilds the sets from
 * the store and returns the events to raise. All of this state sits behind one lock, and the
 * helpers that take the state itself expect it held.
 */
#include "protocol/handover_ledger.h"

#include <algorithm>

#include "base/base64.h"
#include "base/hex.h"
#include "base/log.h"
#include "crypto/secret_bytes.h"
#include "crypto/sha256.h"
#include "persistence/handover_records.h"
#include "persistence/inbound_transfer_records.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/receive_event_builders.h"

namespace kestrane::protocol {
namespace {

using persistence::kHandoverFilePiecesKeyType;
using persistence::kHandoverFilesKeyType;
using persistence::kHandoverGroupReceivedKeyType;
using persistence::kHandoverMediaOutcomesKeyType;
using persistence::kHandoverOutcomesKeyType;
using persistence::kHandoverReceivedKeyType;
using persistence::kStorageLogTarget;

constexpr const char* kHandoverReceiveTarget = "kestrane::protocol::receive";

// Returns false in every case, so that a caller can log and withhold the acknowledgement in one
// return statement.
bool handover_acknowledgement_withheld(std::string_view id) {
  KLOG_WARN(kHandoverReceiveTarget, "Not acknowledging a message that could not be kept until its host has it",
            {"message_id", std::string(id)});
  return false;
}

// The context borrows the store as a raw pointer, so it must not be used past the ledger's lock:
// detach could release the store under it.
template <class LedgerState>
persistence::PersistContext handover_context(const LedgerState& s) {
  persistence::PersistContext ctx;
  ctx.state_store = s.store.get();
  ctx.record_key = s.record_key;
  ctx.env = s.env;
  return ctx;
}

// Needs an attached store, which it dereferences unchecked; callers test for one under the same
// lock. A failed write is logged here, so they only have to act on the result.
template <class LedgerState>
bool write_handover(const LedgerState& s, std::string_view key_type, const std::string& id, base::ByteView value,
                    persistence::RecordWrite write = persistence::RecordWrite::Ordinary) {
  const persistence::PersistContext ctx = handover_context(s);
  auto stored = persistence::persist_protocol_state_record(ctx, *s.store, key_type, id, value, write);
  if (!stored) {
    KLOG_WARN(kStorageLogTarget, "Failed to persist an event awaiting hand-over", {"key_type", std::string(key_type)},
              {"message_id", id}, {"error", stored.error().display()});
    return false;
  }
  return true;
}

// Every key of a family, at most the cap; a store that cannot list is logged.
std::vector<std::string> listed_handover_keys(ProtocolStateStorageProvider& store, std::string_view key_type) {
  auto listed = store.list_keys(key_type);
  if (!listed) {
    // A family that has no records yet may answer NotFound; that counts as an empty list and is
    // not logged.
    if (listed.error().kind() != ProtocolStateError::Kind::NotFound)
      KLOG_WARN(kStorageLogTarget, "Failed to list events awaiting hand-over", {"key_type", std::string(key_type)},
                {"error", listed.error().display()});
    return {};
  }
  // The first kHandoverRestoreCap keys, in the order the store lists them, are taken up; the
  // others are left in the store untouched.
  if (listed->size() > kHandoverRestoreCap) listed->resize(kHandoverRestoreCap);
  return std::move(*listed);
}

template <class LedgerState>
bool write_handover(const LedgerState& s, std::string_view key_type, const std::string& id, const std::string& json,
                    persistence::RecordWrite write = persistence::RecordWrite::Ordinary) {
  return write_handover(s, key_type, id, base::as_bytes(json), write);
}

// A handed-over event's record leaves unawaited; a failure is logged under
// `id_member`, and costs that event raised again at the next start.
void remove_handed_over(ProtocolStateStorageProvider& store, std::string_view key_type, std::string_view id_member,
                        const std::string& id) {
  if (auto r = store.remove_unawaited(key_type, id); !r)
    KLOG_WARN(kStorageLogTarget, "Failed to delete a handed-over event", {std::string(id_member), id},
              {"error", r.error().display()});
}

// Which outcome of a file id an event is (HandoverKey::outcome).
std::string media_outcome_of(const event::MediaSendFailed* failed) {
  // A failure with reason "timeout" gives "failed:timeout" and a null pointer gives "sent". Two
  // failures of one file id with different reasons are therefore different outcomes, and handing
  // over one does not release the other.
  return failed ? "failed:" + failed->reason : std::string("sent");
}

// The events the records stand for, as a restart and a re-read raise them.
ProtocolEvent received_event_of(const persistence::ReceivedHandoverRecord& record) {
  // Dereferences the message, so callers must have ruled out a mark first.
  return event::message_received_from(*record.message, record.transport, record.message->timestamp, record.encrypted);
}

ProtocolEvent outcome_event_of(const std::string& id, const persistence::OutcomeHandoverRecord& record) {
  if (record.delivered) return event::MessageDelivered{id, record.latency_ms, record.hop_count, record.transport};
  return event::MessageFailed{id, record.reason, record.retry_count};
}

// For a record of a sent file the reason comes out empty; restore then uses the result only to
// carry the file id and the recipient.
event::MediaSendFailed media_outcome_event_of(const std::string& file_id, persistence::MediaOutcomeHandoverRecord record) {
  return event::MediaSendFailed{file_id, std::move(record.recipient), record.sent ? "" : std::move(record.reason)};
}

// A file's bytes, held in parts of any length, cut into its pieces in turn:
// a piece within one part is a view of it, one across parts is put together
// in a buffer of its own (wiped when the next is cut).
class FilePieceCutter {
 public:
  // Keeps a reference, not a copy: the parts must outlive the cutter and stay unchanged while it
  // is in use.
  explicit FilePieceCutter(const std::vector<base::Bytes>& parts) : parts_(parts) {}
  // The last joined piece has no later cut to wipe it, so the destructor does.
  ~FilePieceCutter() { crypto::secure_zero(joined_); }
  FilePieceCutter(const FilePieceCutter&) = delete;
  FilePieceCutter& operator=(const FilePieceCutter&) = delete;

  // The next `limit` bytes, or what is left.
  base::ByteView next(std::size_t limit) {
    // With parts of 5, 0 and 7 bytes and a limit of 4, the first call views 4 bytes of the first
    // part. The second joins its last byte with 3 of the third part, the third call views the
    // remaining 4, and a fourth returns nothing. A returned view must be used before the next
    // call, which may rewrite the joined buffer.
    skip_empty();
    if (part_ == parts_.size()) return {};
    const base::Bytes& p = parts_[part_];
    // In the last part a remainder shorter than the limit is viewed in place too, since no later
    // part could fill it up.
    if (p.size() - at_ >= limit || part_ + 1 == parts_.size()) {
      const std::size_t n = std::min(limit, p.size() - at_);
      const base::ByteView view(p.data() + at_, n);
      at_ += n;
      return view;
    }
    crypto::secure_zero(joined_);
    joined_.clear();
    // skip_empty runs before the bound is tested, so the index is checked after it has moved and
    // the part taken from has at least one byte left. Each round therefore makes progress.
    while (joined_.size() < limit && (skip_empty(), part_ < parts_.size())) {
      const base::Bytes& q = parts_[part_];
      const std::size_t n = std::min(limit - joined_.size(), q.size() - at_);
      joined_.insert(joined_.end(), q.begin() + static_cast<std::ptrdiff_t>(at_),
                     q.begin() + static_cast<std::ptrdiff_t>(at_ + n));
      at_ += n;
    }
    return joined_;
  }

 private:
  // Moves past used-up parts as well as empty ones, and stops at the end of the list. The position
  // goes back to zero with each step, because it counts within the current part.
  void skip_empty() {
    while (part_ < parts_.size() && at_ == parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
  }
  const std::vector<base::Bytes>& parts_;
  std::size_t part_ = 0;
  std::size_t at_ = 0;
  base::Bytes joined_;
};

// The file a record names, read back from its pieces (each stays a part of
// its own); nothing when one is missing or they are not the file.
std::optional<event::FileData> read_file_pieces(const persistence::PersistContext& ctx,
                                                ProtocolStateStorageProvider& store, const std::string& key,
                                                const persistence::FileHandoverRecord& record,
                                                persistence::DeleteBudget* budget) {
  // A mark carries no event and so no size; it counts as zero bytes here.
  const std::uint64_t size = record.event ? record.event->file_size : 0;
  std::vector<base::Bytes> pieces;
  pieces.reserve(record.pieces);
  std::uint64_t read = 0;
  crypto::Sha256 hash;
  // Stops as soon as more bytes were read than the record claims, so pieces that are too large do
  // not go on filling memory. An empty file has no pieces, and its checksum is then that of no
  // bytes.
  for (std::uint32_t n = 0; n < record.pieces && read <= size; ++n) {
    auto loaded = persistence::load_protocol_state_record(ctx, store, kHandoverFilePiecesKeyType,
                                                          persistence::file_piece_key(key, n), budget);
    auto* found = loaded ? std::get_if<persistence::ReadFound>(&*loaded) : nullptr;
    // A gap ends the reading; the count of parts checked below then differs from the record's, and
    // the file is refused.
    if (!found) break;
    read += found->value.size();
    hash.update(found->value);
    pieces.push_back(std::move(found->value));
  }
  // Its last owner wipes what was read, the file's or not.
  event::FileData file(std::move(pieces));
  // Count, length and checksum must all agree. For 10 bytes kept as pieces of 4, 4 and 2, a
  // missing second piece leaves one part against three. The checksum is compared as text, so the
  // one given to hold_file must be written the way to_hex writes it.
  if (file.parts().size() != record.pieces || read != size || base::to_hex(hash.finish()) != record.file_checksum)
    return std::nullopt;
  return file;
}

// The event a record holds, its file's bytes read from their pieces; none
// when it cannot be read or is only a mark.
std::optional<ProtocolEvent> event_of_record(HandoverKey::Kind kind, const std::string& id, std::string_view text,
                                             const persistence::PersistContext& ctx,
                                             ProtocolStateStorageProvider& store) {
  // `id` is the key the record is stored under: the message id for outcomes, the file id for media
  // outcomes, and the transfer key for files, from which the names of the pieces are built. The
  // received kinds take their ids from the record itself.
  switch (kind) {
    case HandoverKey::Kind::Received: {
      auto record = persistence::ReceivedHandoverRecord::from_json(text);
      if (record && record->message) return received_event_of(*record);
      return std::nullopt;
    }
    case HandoverKey::Kind::GroupReceived: {
      auto record = persistence::GroupHandoverRecord::from_json(text);
      if (record && record->event) return ProtocolEvent(std::move(*record->event));
      return std::nullopt;
    }
    case HandoverKey::Kind::Outcome: {
      auto record = persistence::OutcomeHandoverRecord::from_json(text);
      if (record) return outcome_event_of(id, *record);
      return std::nullopt;
    }
    case HandoverKey::Kind::MediaOutcome: {
      auto record = persistence::MediaOutcomeHandoverRecord::from_json(text);
      if (!record) return std::nullopt;
      // The stored success and failure share one family, so the flag in the record decides which
      // of the two events comes back.
      if (record->sent) return ProtocolEvent(event::MediaSent{id, record->content_type, record->recipient});
      return ProtocolEvent(media_outcome_event_of(id, std::move(*record)));
    }
    case HandoverKey::Kind::FileReceived: {
      auto record = persistence::FileHandoverRecord::from_json(text);
      if (!record || !record->event) return std::nullopt;
      std::optional<event::FileData> file = read_file_pieces(ctx, store, id, *record, nullptr);
      if (!file) return std::nullopt;
      record->event->file_data = std::move(*file);
      return ProtocolEvent(std::move(*record->event));
    }
  }
  return std::nullopt;
}

// The pieces [from, to) of the file under `key` leave the store.
void remove_file_pieces(ProtocolStateStorageProvider& store, std::string_view key, std::uint32_t from,
                        std::uint32_t to, persistence::RecordWrite write = persistence::RecordWrite::Unawaited) {
  // The range is half open: from 2 to 5 removes pieces 2, 3 and 4, and a start at or past the end
  // removes nothing. Failures are ignored, so one piece that cannot be removed does not keep the
  // others.
  for (std::uint32_t n = from; n < to; ++n) {
    const std::string piece = persistence::file_piece_key(key, n);
    (void)(write == persistence::RecordWrite::Unawaited ? store.remove_unawaited(kHandoverFilePiecesKeyType, piece)
                                                        : store.remove(kHandoverFilePiecesKeyType, piece));
  }
}

}  // namespace

// Gives the key by which an event is later asked for and released; an event with none is not
// tracked here. Delivered and failed share one kind, so a message id has a single outcome slot. A
// group message is keyed by its own id although its record lies under the carrying frame's, and a
// file by sender and file id together.
std::optional<HandoverKey> handover_key_of(const ProtocolEvent& event) {
  if (const auto* e = event.get<event::MessageReceived>()) return HandoverKey{HandoverKey::Kind::Received, e->message_id};
  if (const auto* e = event.get<event::GroupMessageReceived>())
    return HandoverKey{HandoverKey::Kind::GroupReceived, e->message_id};
  if (const auto* e = event.get<event::MessageDelivered>()) return HandoverKey{HandoverKey::Kind::Outcome, e->message_id};
  if (const auto* e = event.get<event::MessageFailed>()) return HandoverKey{HandoverKey::Kind::Outcome, e->message_id};
  if (const auto* e = event.get<event::FileReceived>())
    return HandoverKey{HandoverKey::Kind::FileReceived, persistence::inbound_transfer_key(e->sender, e->file_id)};
  if (const auto* e = event.get<event::MediaSent>())
    return HandoverKey{HandoverKey::Kind::MediaOutcome, e->file_id, media_outcome_of(nullptr)};
  if (const auto* e = event.get<event::MediaSendFailed>())
    return HandoverKey{HandoverKey::Kind::MediaOutcome, e->file_id, media_outcome_of(e)};
  return std::nullopt;
}

void HandoverLedger::attach(std::shared_ptr<ProtocolStateStorageProvider> store, std::optional<RecordKey> record_key,
                            base::Env* env) {
  auto s = base::lock_or_recover(state_);
  s->store = std::move(store);
  // The old key is wiped before it is overwritten, as assignment alone need not clear every byte
  // of it.
  if (s->record_key) crypto::secure_zero(*s->record_key);
  s->record_key = record_key;
  s->env = env;
  // Attaching a null store leaves the ledger marked as not attached.
  attached_.store(s->store != nullptr, std::memory_order_release);
}

// Forgets only what is in memory. The records stay in the store, and a later attach followed by
// restore takes them up again.
void HandoverLedger::detach() {
  auto s = base::lock_or_recover(state_);
  s->store.reset();
  attached_.store(false, std::memory_order_release);
  if (s->record_key) crypto::secure_zero(*s->record_key);
  s->record_key.reset();
  s->received.clear();
  s->marks.clear();
  s->group_received.clear();
  s->group_marks.clear();
  s->outcomes.clear();
  s->files.clear();
  s->media_outcomes.clear();
}

bool HandoverLedger::kept_for_acknowledgement(const core::Message& message, std::string_view transport,
                                              bool encrypted) {
  // The order matters: a message that asks for no acknowledgement, or a ledger that cannot hold,
  // passes without a write. If the store is detached between may_hold and the lock, hold_received
  // returns false and the acknowledgement is withheld.
  if (!message.requires_ack || !may_hold() || hold_received(message, transport, encrypted)) return true;
  return handover_acknowledgement_withheld(core::display_message_id(message.id));
}

// There is no test here for whether an acknowledgement is due; the caller decides that before
// calling, as EventsView::raise_group_message does.
bool HandoverLedger::kept_for_acknowledgement(std::string_view carrying_id, const event::GroupMessageReceived& event) {
  if (!may_hold() || hold_group_received(carrying_id, event)) return true;
  return handover_acknowledgement_withheld(carrying_id);
}

// Records that a frame was seen without keeping any content: the stored record is a mark, and
// restore reports its id as seen but raises no event for it.
bool HandoverLedger::kept_as_seen(std::string_view id) {
  if (!may_hold()) return true;
  auto s = base::lock_or_recover(state_);
  // Looked at again under the lock, since the store may have been detached after may_hold. Unlike
  // hold_received, this answers true then.
  if (!s->store) return true;
  const std::string key(id);
  // An id whose content is still held must not be marked: the mark would be written under the same
  // key and the message would be lost to a restart.
  if (s->marks.contains(key) || s->received.contains(key)) return true;
  persistence::ReceivedHandoverRecord mark;
  if (!write_handover(*s, kHandoverReceivedKeyType, key, mark.to_json())) return handover_acknowledgement_withheld(key);
  s->marks.insert(key);
  return true;
}

bool HandoverLedger::hold_received(const core::Message& message, std::string_view transport, bool encrypted) {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return false;
  const std::string id = core::display_message_id(message.id);
  persistence::ReceivedHandoverRecord record{message, std::string(transport), encrypted};
  if (!write_handover(*s, kHandoverReceivedKeyType, id, record.to_json())) return false;
  // The record under this id now has content, so the id must leave the marks. Left there, the next
  // seen_set_written would delete the record before the host has the message.
  s->marks.erase(id);
  s->received.insert(id);
  return true;
}

bool HandoverLedger::hold_group_received(std::string_view carrying_id, const event::GroupMessageReceived& event) {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return false;
  // The record is stored under the id of the carrying frame, which restore reports as seen; the
  // map from the group message's id leads back to it at hand-over.
  const std::string key(carrying_id);
  persistence::GroupHandoverRecord record{event};
  if (!write_handover(*s, kHandoverGroupReceivedKeyType, key, record.to_json())) return false;
  s->group_marks.erase(key);
  // If group message G came in frame A and now comes in frame B, the record for B is written
  // first, A's is removed after it, and the map then leads from G to B. In this order one of the
  // two is in the store throughout.
  auto [it, fresh] = s->group_received.try_emplace(event.message_id, key);
  // One record per group message: an earlier copy's would never be handed over.
  if (!fresh && it->second != key) {
    (void)s->store->remove(kHandoverGroupReceivedKeyType, it->second);
    it->second = key;
  }
  return true;
}

// False when there is no store, when a different file under the same key still waits for the host,
// or when a write failed. A repeat of the same file is written again over its own record, and a
// file the host already has may be replaced by another.
bool HandoverLedger::hold_file(const event::FileReceived& event, std::string_view checksum) {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return false;
  const std::string key = persistence::inbound_transfer_key(event.sender, event.file_id);
  // Kept over a file the host does not have yet, it would take that one's
  // record and pieces: its last chunk waits unacknowledged until then.
  if (auto held = s->files.find(key); held != s->files.end() && !held->second.handed &&
                                      held->second.checksum != checksum) {
    KLOG_WARN(kHandoverReceiveTarget, "Refusing a second file under the id of one its host does not have yet",
              {"file_id", event.file_id});
    return false;
  }
  const std::uint64_t size = event.file_data.size();
  // Rounds up: with pieces of 4 bytes, 10 bytes give (10 + 3) / 4 = 3 pieces, 8 give 2, and an
  // empty file gives none.
  const std::uint32_t pieces =
      static_cast<std::uint32_t>((size + persistence::kHandoverFilePieceBytes - 1) / persistence::kHandoverFilePieceBytes);
  persistence::FileHandoverRecord record{event.sender, event.file_id, std::string(checksum),
                                         s->env ? s->env->wall_clock_ms() : 0, pieces, event};
  // Only the record's copy loses its bytes; `event` still has them for the cutter and for being
  // raised. The size stays in the record, and the event's file_size must equal the length of its
  // bytes, or reading the file back refuses it.
  record.event->file_data.clear();
  // The record first: pieces without it would never be found again, and it
  // without all of them is dropped at a restart (its acknowledgement never left).
  if (!write_handover(*s, kHandoverFilesKeyType, key, record.to_json())) return false;
  // Cuts from the caller's event, which stays unchanged throughout the loop, and not from the
  // emptied copy in the record.
  FilePieceCutter cut(event.file_data.parts());
  for (std::uint32_t n = 0; n < pieces; ++n) {
    if (!write_handover(*s, kHandoverFilePiecesKeyType, persistence::file_piece_key(key, n),
                        cut.next(persistence::kHandoverFilePieceBytes))) {
      (void)s->store->remove(kHandoverFilesKeyType, key);
      // The write of piece n failed, so the pieces written in this call are those before it.
      remove_file_pieces(*s->store, key, 0, n);
      // An earlier copy under this key had its record overwritten above, so its entry must go too;
      // otherwise kept_file would answer for a file that is no longer stored.
      s->files.erase(key);
      return false;
    }
  }
  // What an earlier copy under the key held past this one's end.
  if (auto old = s->files.find(key); old != s->files.end() && old->second.pieces > pieces)
    remove_file_pieces(*s->store, key, pieces, old->second.pieces);
  // Entered as not yet handed over, which exempts it from pruning until the host has it.
  s->files.insert_or_assign(key, LedgerState::KeptFile{event.sender, event.file_id, std::string(checksum),
                                                       record.kept_at_ms, pieces, false});
  prune_file_marks(*s);
  return true;
}

// Answers for files still waiting and for marks of files handed over. Pruning comes first, so that
// a mark past its lifetime no longer answers.
std::optional<std::string> HandoverLedger::kept_file(std::string_view sender, std::string_view file_id) {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return std::nullopt;
  prune_file_marks(*s);
  auto it = s->files.find(persistence::inbound_transfer_key(sender, file_id));
  // Sender and file id are compared themselves as well, so the answer does not rest on the joined
  // key alone.
  if (it == s->files.end() || it->second.sender != sender || it->second.file_id != file_id) return std::nullopt;
  return it->second.checksum;
}

// Needs the lock and an attached store. Files still waiting for the host are never collected here,
// whatever their age or number.
void HandoverLedger::prune_file_marks(LedgerState& s) {
  const std::int64_t now = s.env ? s.env->wall_clock_ms() : 0;
  std::vector<std::pair<std::int64_t, std::string>> marks;
  for (const auto& [key, file] : s.files)
    if (file.handed) marks.emplace_back(file.kept_at_ms, key);
  // Sorts by the time of keeping, oldest first, and by key where times are equal.
  std::sort(marks.begin(), marks.end());
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const std::int64_t at = marks[i].first;
    // A clock that stepped back past it counts it as old as well.
    const bool expired = now - at > kFileMarkLifetimeMs || at - now > kFileMarkLifetimeMs;
    // With a cap of 3 and five unexpired marks, index 0 sees 5 left and index 1 sees 4, so both
    // go; index 2 sees 3 and stays. Expired marks are older or off the clock and go regardless of
    // the count.
    if (!expired && marks.size() - i <= kFileMarkCap) continue;
    (void)s.store->remove_unawaited(kHandoverFilesKeyType, marks[i].second);
    // The loop runs over the collected list and not over the map, so erasing here does not disturb
    // it.
    s.files.erase(marks[i].second);
  }
}

// The event must be one of the two media outcomes, since the failure is dereferenced whenever it
// is not a success. The caller holds the lock and has checked the store.
void HandoverLedger::hold_media_outcome(LedgerState& s, const ProtocolEvent& event) {
  const auto* sent = event.get<event::MediaSent>();
  const auto* failed = sent ? nullptr : event.get<event::MediaSendFailed>();
  const std::string& file_id = sent ? sent->file_id : failed->file_id;
  const std::string outcome = media_outcome_of(failed);
  // A deferred event is held when deferred, and met again when raised.
  if (auto it = s.media_outcomes.find(file_id); it != s.media_outcomes.end() && it->second == outcome) return;
  // Only the failure branch sets the flag; a sent file relies on the record's default.
  persistence::MediaOutcomeHandoverRecord record;
  if (sent) {
    record.content_type = sent->content_type;
    record.recipient = sent->recipient;
  } else {
    record.sent = false;
    record.recipient = failed->recipient;
    record.reason = failed->reason;
  }
  // The set changes only after a successful write, so an outcome that could not be stored is tried
  // again when the event is met next. A different outcome for the same file id replaces the
  // earlier one, in the store and in memory.
  if (write_handover(s, kHandoverMediaOutcomesKeyType, file_id, record.to_json()))
    s.media_outcomes.insert_or_assign(file_id, outcome);
}

void HandoverLedger::hold_outcome(const ProtocolEvent& event) {
  // Media outcomes go their own way because they may replace one another under one file id, while
  // for a message the outcome held first stays until it is handed over.
  if (event.get<event::MediaSent>() || event.get<event::MediaSendFailed>()) {
    if (!may_hold()) return;
    auto s = base::lock_or_recover(state_);
    if (s->store) hold_media_outcome(*s, event);
    return;
  }
  const auto* delivered = event.get<event::MessageDelivered>();
  const auto* failed = delivered ? nullptr : event.get<event::MessageFailed>();
  // Any other event leaves here without taking the lock.
  if ((!delivered && !failed) || !may_hold()) return;
  const std::string& id = delivered ? delivered->message_id : failed->message_id;
  auto s = base::lock_or_recover(state_);
  // A deferred event is held when deferred, and met again when raised.
  if (!s->store || s->outcomes.contains(id)) return;
  persistence::OutcomeHandoverRecord record;
  if (delivered) {
    record.latency_ms = delivered->latency_ms;
    record.hop_count = delivered->hop_count;
    record.transport = delivered->transport;
  } else {
    record.delivered = false;
    record.reason = failed->reason;
    record.retry_count = failed->retry_count;
  }
  if (write_handover(*s, kHandoverOutcomesKeyType, id, record.to_json())) s->outcomes.insert(id);
}

// What records that the host has an event is unawaited: nothing leaving
// waits on it, and lost in a power cut it costs that event raised again.
void HandoverLedger::handed_over(const HandoverKey& key) {
  constexpr auto unawaited = persistence::RecordWrite::Unawaited;
  auto s = base::lock_or_recover(state_);
  if (!s->store) return;
  if (key.kind == HandoverKey::Kind::MediaOutcome) {
    // The outcome text must match as well as the file id. If "failed:timeout" was raised and the
    // file has since been recorded as "sent", handing over the failure leaves the newer record
    // alone.
    auto it = s->media_outcomes.find(key.message_id);
    // A later end of the same file id waits for its own hand-over.
    if (it == s->media_outcomes.end() || it->second != key.outcome) return;
    s->media_outcomes.erase(it);
    remove_handed_over(*s->store, kHandoverMediaOutcomesKeyType, "file_id", key.message_id);
    return;
  }
  if (key.kind == HandoverKey::Kind::FileReceived) {
    auto it = s->files.find(key.message_id);
    // A repeated hand-over, or one for an unknown key, changes nothing.
    if (it == s->files.end() || it->second.handed) return;
    // The mark keeps the checksum, by which later chunks are recognised as copies, and the
    // original time of keeping, so its lifetime does not start anew at hand-over. If it cannot be
    // written, the file still counts as held and its pieces stay.
    persistence::FileHandoverRecord mark{it->second.sender, it->second.file_id, it->second.checksum,
                                         it->second.kept_at_ms, it->second.pieces, std::nullopt};
    // The mark before the pieces go: pieces a mark names are removed again at a restart.
    if (!write_handover(*s, kHandoverFilesKeyType, key.message_id, mark.to_json(), unawaited)) return;
    remove_file_pieces(*s->store, key.message_id, 0, it->second.pieces);
    // Set before pruning, so that this file's mark is already counted against the age and the cap.
    it->second.handed = true;
    prune_file_marks(*s);
    return;
  }
  if (key.kind == HandoverKey::Kind::Outcome) {
    // Nothing erased means this outcome was not held or was already handed over, so the store is
    // not touched.
    if (s->outcomes.erase(key.message_id) == 0) return;
    remove_handed_over(*s->store, kHandoverOutcomesKeyType, "message_id", key.message_id);
    return;
  }
  if (key.kind == HandoverKey::Kind::GroupReceived) {
    auto it = s->group_received.find(key.message_id);
    if (it == s->group_received.end()) return;
    // The carrying id is taken out before the erase, which destroys the map entry it lives in.
    const std::string carrying = std::move(it->second);
    s->group_received.erase(it);
    persistence::GroupHandoverRecord mark;
    // The mark overwrites the full record under the same key. If that fails, the id does not join
    // the marks, so seen_set_written leaves the record alone and a restart raises the event again.
    if (write_handover(*s, kHandoverGroupReceivedKeyType, carrying, mark.to_json(), unawaited))
      s->group_marks.insert(carrying);
    return;
  }
  // Received is the one kind left at this point. Erasing first makes a second hand-over of the
  // same message return without a write.
  if (s->received.erase(key.message_id) == 0) return;
  persistence::ReceivedHandoverRecord mark;
  if (write_handover(*s, kHandoverReceivedKeyType, key.message_id, mark.to_json(), unawaited))
    s->marks.insert(key.message_id);
}

// To be called once the seen set has been written, because from then on it knows the ids the marks
// stood for. Records that still hold content are not touched. A mark whose removal fails is found
// again by restore and returns to the marks.
void HandoverLedger::seen_set_written() {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return;
  // After the seen set in the journal's one sequence: never durable without it.
  for (const std::string& id : s->marks) (void)s->store->remove_unawaited(kHandoverReceivedKeyType, id);
  for (const std::string& id : s->group_marks) (void)s->store->remove_unawaited(kHandoverGroupReceivedKeyType, id);
  s->marks.clear();
  s->group_marks.clear();
}

// Fills the sets and collects the events in a fixed order of families: messages, group messages,
// message outcomes, media outcomes, then files. The lock is held throughout, and the events are
// returned to the caller, not raised here.
HandoverLedger::Restored HandoverLedger::restore(persistence::DeleteBudget* budget) {
  Restored out;
  auto s = base::lock_or_recover(state_);
  if (!s->store) return out;
  const persistence::PersistContext ctx = handover_context(*s);
  // A record that cannot be loaded is passed over and stays in the store; only one that loads but
  // does not make sense goes to `drop`.
  auto read = [&](std::string_view key_type, const std::string& id) -> std::optional<std::string> {
    auto loaded = persistence::load_protocol_state_record(ctx, *s->store, key_type, id, budget);
    if (!loaded) return std::nullopt;
    auto* found = std::get_if<persistence::ReadFound>(&*loaded);
    if (!found) return std::nullopt;
    return std::string(base::as_chars(found->value));
  };
  auto drop = [&](std::string_view key_type, const std::string& id, const std::string& error) {
    KLOG_WARN(kStorageLogTarget, "Dropping unreadable event awaiting hand-over", {"key_type", std::string(key_type)},
              {"message_id", id}, {"error", error});
    // Without budget left the record stays where it is and is met again at the next start.
    if (persistence::DeleteBudget::try_spend(budget)) (void)s->store->remove(key_type, id);
  };
  // A received family: each record's carrying frame is seen, and one with
  // content is taken up by `take` (a mark is one without).
  auto restore_received = [&](std::string_view key_type, auto parse, auto take) {
    for (const std::string& id : listed_handover_keys(*s->store, key_type)) {
      auto text = read(key_type, id);
      if (!text) continue;
      auto record = parse(*text);
      if (!record || record->version != 1 || !core::parse_message_id(id)) {
        drop(key_type, id, record ? "unknown version" : record.error().display());
        continue;
      }
      // Added before `take` runs, so the frame counts as seen for marks and for second copies of a
      // group message too.
      out.seen_ids.push_back(id);
      take(id, *record);
    }
  };
  restore_received(kHandoverReceivedKeyType, persistence::ReceivedHandoverRecord::from_json,
                   [&](const std::string& id, persistence::ReceivedHandoverRecord& record) {
                     if (!record.message) {
                       // Back among the marks, so that the next seen_set_written removes it.
                       s->marks.insert(id);
                       return;
                     }
                     s->received.insert(id);
                     out.events.emplace_back(received_event_of(record));
                   });
  restore_received(kHandoverGroupReceivedKeyType, persistence::GroupHandoverRecord::from_json,
                   [&](const std::string& id, persistence::GroupHandoverRecord& record) {
                     if (!record.event) {
                       s->group_marks.insert(id);
                       return;
                     }
                     // The first copy listed wins and keeps the map entry; the frame of the other
                     // is already among the seen ids.
                     if (!s->group_received.try_emplace(record.event->message_id, id).second) {
                       // A second copy of one group message is raised once.
                       if (persistence::DeleteBudget::try_spend(budget))
                         (void)s->store->remove(kHandoverGroupReceivedKeyType, id);
                       return;
                     }
                     out.events.emplace_back(std::move(*record.event));
                   });
  for (const std::string& id : listed_handover_keys(*s->store, kHandoverOutcomesKeyType)) {
    auto text = read(kHandoverOutcomesKeyType, id);
    if (!text) continue;
    auto record = persistence::OutcomeHandoverRecord::from_json(*text);
    auto parsed = core::parse_message_id(id);
    // The key must be a readable message id as well, since the parsed form is what the caller
    // receives as settled.
    if (!record || record->version != 1 || !parsed) {
      drop(kHandoverOutcomesKeyType, id, record ? "unknown version" : record.error().display());
      continue;
    }
    s->outcomes.insert(id);
    out.settled.push_back(*parsed);
    out.events.emplace_back(outcome_event_of(id, *record));
  }
  for (const std::string& file_id : listed_handover_keys(*s->store, kHandoverMediaOutcomesKeyType)) {
    auto text = read(kHandoverMediaOutcomesKeyType, file_id);
    if (!text) continue;
    auto record = persistence::MediaOutcomeHandoverRecord::from_json(*text);
    if (!record || record->version != 1) {
      drop(kHandoverMediaOutcomesKeyType, file_id, record ? "unknown version" : record.error().display());
      continue;
    }
    // Flag and content type are read out before the record is moved from on the next lines.
    const bool sent = record->sent;
    std::string content_type = record->content_type;
    event::MediaSendFailed ended = media_outcome_event_of(file_id, std::move(*record));
    // Built by the same function as the key in handover_key_of, so that the later hand-over of the
    // event raised here matches this entry.
    s->media_outcomes.insert_or_assign(file_id, media_outcome_of(sent ? nullptr : &ended));
    // A copy, because one of the branches below moves `ended`, or its recipient, into the event.
    out.ended_transfers.push_back(ended);
    if (sent)
      out.events.emplace_back(event::MediaSent{file_id, std::move(content_type), std::move(ended.recipient)});
    else
      out.events.emplace_back(std::move(ended));
  }
  restore_files(*s, budget, out);
  return out;
}

// Runs under the lock restore already holds. It sorts the file records into marks, files raised
// now and files left for a later start, and drops those it cannot read.
void HandoverLedger::restore_files(LedgerState& s, persistence::DeleteBudget* budget, Restored& out) {
  const persistence::PersistContext ctx = handover_context(s);
  auto read = [&](std::string_view key_type, const std::string& id) -> std::optional<base::Bytes> {
    auto loaded = persistence::load_protocol_state_record(ctx, *s.store, key_type, id, budget);
    if (!loaded) return std::nullopt;
    auto* found = std::get_if<persistence::ReadFound>(&*loaded);
    if (!found) return std::nullopt;
    return std::move(found->value);
  };
  // An unreadable record goes with the pieces it names.
  auto drop = [&](const std::string& key, std::uint32_t pieces, const std::string& error) {
    KLOG_WARN(kStorageLogTarget, "Dropping unreadable event awaiting hand-over",
              {"key_type", std::string(kHandoverFilesKeyType)}, {"message_id", key}, {"error", error});
    // With no budget neither the record nor its pieces go, so the record still names them at the
    // next start.
    if (!persistence::DeleteBudget::try_spend(budget)) return;
    (void)s.store->remove(kHandoverFilesKeyType, key);
    remove_file_pieces(*s.store, key, 0, pieces, persistence::RecordWrite::Ordinary);
  };
  // Bounds how many file bytes one start brings into memory. With a limit of 100, a first file of
  // 120 is still raised, so a large one is not put off forever, and a following one of 30 waits.
  // With 60, 50 and 40, the first and the third are raised.
  std::size_t raised_bytes = 0;
  for (const std::string& key : listed_handover_keys(*s.store, kHandoverFilesKeyType)) {
    auto bytes = read(kHandoverFilesKeyType, key);
    if (!bytes) continue;
    auto record = persistence::FileHandoverRecord::from_json(base::as_chars(*bytes));
    // The key is built again from the record's own sender and file id, so a record lying under
    // another file's key is not accepted.
    if (!record || record->version != 1 || persistence::inbound_transfer_key(record->sender, record->file_id) != key) {
      drop(key, 0, record ? "unknown version or key" : record.error().display());
      continue;
    }
    // Copied out before the event is moved away; a record without an event is a mark and counts as
    // handed over.
    LedgerState::KeptFile kept{record->sender, record->file_id, record->file_checksum, record->kept_at_ms,
                               record->pieces, !record->event};
    if (!record->event) {
      // Pieces a mark still names were not yet removed when the process ended.
      remove_file_pieces(*s.store, key, 0, record->pieces);
      s.files.insert_or_assign(key, std::move(kept));
      continue;
    }
    event::FileReceived& e = *record->event;
    if (raised_bytes > 0 && raised_bytes + e.file_size > kHandoverFileRestoreBytes) {
      // Kept for a later start; its chunks are still known meanwhile.
      s.files.insert_or_assign(key, std::move(kept));
      continue;
    }
    auto file = read_file_pieces(ctx, *s.store, key, *record, budget);
    if (!file) {
      // Nothing was entered for this key, so kept_file does not know the file and its chunks are
      // not taken for copies.
      drop(key, record->pieces, "the file's pieces are missing or do not match its checksum");
      continue;
    }
    e.file_data = std::move(*file);
    raised_bytes += static_cast<std::size_t>(e.file_size);
    s.files.insert_or_assign(key, std::move(kept));
    out.events.emplace_back(std::move(e));
  }
  // Marks that aged out while the process was not running go now, as do those past the cap.
  prune_file_marks(s);
}

// Marks do not count as held: a file already handed over answers false, and a media outcome must
// match in its text, not only in its file id. The caller holds the lock.
bool HandoverLedger::holds_in(const LedgerState& s, const HandoverKey& key) {
  switch (key.kind) {
    case HandoverKey::Kind::Received: return s.received.contains(key.message_id);
    case HandoverKey::Kind::GroupReceived: return s.group_received.contains(key.message_id);
    case HandoverKey::Kind::Outcome: return s.outcomes.contains(key.message_id);
    case HandoverKey::Kind::FileReceived: {
      auto it = s.files.find(key.message_id);
      return it != s.files.end() && !it->second.handed;
    }
    case HandoverKey::Kind::MediaOutcome: {
      auto it = s.media_outcomes.find(key.message_id);
      return it != s.media_outcomes.end() && it->second == key.outcome;
    }
  }
  return false;
}

bool HandoverLedger::holds(const HandoverKey& key) const {
  // Spares the lock when nothing can be held; the store is still checked under it, as it may have
  // been detached since.
  if (!may_hold()) return false;
  auto s = base::lock_or_recover(state_);
  return s->store && holds_in(*s, key);
}

// Reads the event back from its record without releasing it: the sets and the store stay as they
// are until handed_over is called for the key.
std::optional<ProtocolEvent> HandoverLedger::held_event(const HandoverKey& key) {
  auto s = base::lock_or_recover(state_);
  if (!s->store || !holds_in(*s, key)) return std::nullopt;
  const persistence::PersistContext ctx = handover_context(*s);
  std::string_view key_type;
  std::string id = key.message_id;
  switch (key.kind) {
    case HandoverKey::Kind::Received: key_type = kHandoverReceivedKeyType; break;
    case HandoverKey::Kind::GroupReceived:
      key_type = kHandoverGroupReceivedKeyType;
      // The entry is there because holds_in found it under the same lock, so the iterator needs no
      // check. The record itself lies under the carrying frame's id.
      id = s->group_received.find(key.message_id)->second;
      break;
    case HandoverKey::Kind::Outcome: key_type = kHandoverOutcomesKeyType; break;
    case HandoverKey::Kind::FileReceived: key_type = kHandoverFilesKeyType; break;
    case HandoverKey::Kind::MediaOutcome: key_type = kHandoverMediaOutcomesKeyType; break;
  }
  auto loaded = persistence::load_protocol_state_record(ctx, *s->store, key_type, id, nullptr);
  auto* found = loaded ? std::get_if<persistence::ReadFound>(&*loaded) : nullptr;
  std::optional<ProtocolEvent> out =
      found ? event_of_record(key.kind, id, base::as_chars(found->value), ctx, *s->store) : std::nullopt;
  // Still kept: a restart raises it again.
  if (!out)
    KLOG_WARN(kStorageLogTarget, "Failed to read back an event waiting for its host", {"key_type", std::string(key_type)},
              {"message_id", id});
  return out;
}

bool HandoverLedger::attached() const { return base::lock_or_recover(state_)->store != nullptr; }

// Counts the events still waiting for the host; message and file marks are left out. Of three
// files with one handed over, two are counted, each waiting one adding 1.
std::size_t HandoverLedger::held_count() const {
  auto s = base::lock_or_recover(state_);
  std::size_t files = 0;
  for (const auto& [key, file] : s->files) files += !file.handed;
  return s->received.size() + s->group_received.size() + s->outcomes.size() + files + s->media_outcomes.size();
}

}  // namespace kestrane::protocol
