#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/doc/commit_options.h"
#include "engine/doc/edit_hint.h"
#include "engine/doc/pre_commit_subscribers.h"
#include "engine/rle/rle_vec.h"
#include "engine/state/raw_op.h"
#include "engine/version/frontiers.h"

namespace vorn {

class VornDoc;
class DocumentState;
class OpLog;
class RichtextContainerState;

// Where a real commit left the history: the version the next transaction
// of the same document starts from, with what its start would look up.
struct CommitTip {
  ID last;
  Counter next_counter = 0;
  Lamport next_lamport = 0;
  std::optional<std::int64_t> stored_timestamp;  // of the stored change holding `last`
};

// The local edits of one document since its last commit: each is applied to
// the document state at once and kept as an op of the change the commit makes.
class Transaction {
 public:
  Transaction(VornDoc& doc, PeerID peer, Counter start_counter, Lamport start_lamport, Frontiers frontiers,
              std::int64_t latest_timestamp);
  // Opens the document's next transaction at its state's version: counter,
  // lamport and timestamp floor from the history. Refuses a second open
  // transaction and, with detached editing, a change that would fork the
  // peer's own history. The document's slot lock is held by the caller.
  static std::expected<Transaction, VornError> start(VornDoc& doc, InternalString origin);
  // The same, built in the document's slot: no moves on every commit.
  static std::expected<void, VornError> start_into(VornDoc& doc, InternalString origin,
                                                   std::optional<Transaction>& slot);
  // The same with the op log and the document state locked by the caller;
  // a tip of the commit just made spares the history look-ups when the
  // state still stands at its version. A finished transaction in the slot
  // is opened again in place, keeping the room its buffers had.
  static std::expected<void, VornError> start_locked(VornDoc& doc, OpLog& log, DocumentState& st,
                                                     InternalString origin, std::optional<Transaction>& slot,
                                                     const CommitTip* tip = nullptr);
  // The empty transaction in the slot that finish_empty ended before an
  // import, opened again in place at the version the import left, as
  // start_locked would open it with no options.
  static std::expected<void, VornError> resume_after_import(VornDoc& doc, OpLog& log, DocumentState& st,
                                                            std::optional<Transaction>& slot);
  Transaction(Transaction&&) = default;
  Transaction& operator=(Transaction&&) = default;

  PeerID peer() const { return peer_; }
  Counter next_counter() const { return next_counter_; }
  Lamport next_lamport() const { return next_lamport_; }
  bool is_empty() const { return local_ops_.empty(); }
  bool is_finished() const { return finished_; }
  void set_options(const CommitOptions& o);

  // A text op (list-op content), applied to the text's state under the state
  // lock and recorded with its hint. The content's length is its atom length.
  std::expected<void, VornError> apply_local_text_op(ContainerIdx idx, ListOp content,
                                                     std::optional<EditHint> hint = std::nullopt);
  // The same with the document state already locked by the caller.
  std::expected<void, VornError> apply_local_text_op(DocumentState& st, ContainerIdx idx, ListOp content,
                                                     std::optional<EditHint> hint = std::nullopt);
  // The same on the text's state, already fetched from the locked document state.
  std::expected<void, VornError> apply_local_text_op(RichtextContainerState& text, ContainerIdx idx, ListOp content,
                                                     std::optional<EditHint> hint = std::nullopt);
  // Typing: an insertion or a deletion with its plain-text hint, kept as
  // numbers until read. The op is built once, where the change keeps it.
  std::expected<void, VornError> apply_local_text_op(RichtextContainerState& text, ContainerIdx idx,
                                                     ListInsertText&& insert, const PlainTextHint& hint);
  std::expected<void, VornError> apply_local_text_op(RichtextContainerState& text, ContainerIdx idx,
                                                     const DeleteSpanWithId& del, const PlainTextHint& hint);
  // Any other kind: the state's local op and the op stored in the change.
  // An op without a hint leaves its container out of the commit's events.
  std::expected<void, VornError> apply_local_op(ContainerIdx idx, const RawOp& raw, OpContent content,
                                                std::optional<EditHint> hint = std::nullopt);
  const EditHints& hints() const { return hints_; }

  // Makes the change; no options after a real commit, the carry-over
  // options after an empty one. The document's slot lock is held by the caller.
  std::expected<std::optional<CommitOptions>, VornError> commit();
  // What that commit does to an empty open transaction, handing nothing
  // on, less ending the document state's transaction, which the caller
  // does. Inline: every import that finds the automatic one empty asks it.
  void finish_empty() { finished_ = true; }
  // A real commit (ops recorded, not finished) with the op log and the
  // document state locked by the caller; at `timestamp` when one is given,
  // as an offer settled it.
  CommitTip commit_held(OpLog& log, DocumentState& st, const std::int64_t* timestamp = nullptr);
  // The timestamp a real commit gives its change now: the explicit one,
  // else the clock's nearest second when the document records timestamps,
  // never below the floor.
  std::int64_t commit_timestamp() const;
  // The change a real commit is about to make, as its pre-commit
  // subscribers see it: the timestamp is read now, as the commit reads it.
  PreCommitOffer pre_commit_offer() const;
  // commit_held for a change that was offered: the offer's timestamp and
  // the message and timestamp its subscribers set instead.
  CommitTip commit_offered(OpLog& log, DocumentState& st, const PreCommitOffer& offer);

 private:
  // What a start does once the state is in the transaction: the history
  // look-ups a tip does not spare, the detached-editing check, the slot
  // filled. `buffers_empty`: the finished transaction in the slot recorded
  // nothing, so there is nothing to clear.
  static std::expected<void, VornError> open_at_state(VornDoc& doc, OpLog& log, DocumentState& st,
                                                      InternalString origin, std::optional<Transaction>& slot,
                                                      const CommitTip* tip, PeerID peer, bool buffers_empty);
  // open_at_state's body, inline where a start after an import takes it.
  static std::expected<void, VornError> open_in_place(VornDoc& doc, OpLog& log, DocumentState& st,
                                                      InternalString origin, std::optional<Transaction>& slot,
                                                      const CommitTip* tip, PeerID peer, bool buffers_empty);
  // Opens the finished transaction again at the start given, emptying the
  // buffers its commit left; restart leaves the buffers of one that
  // recorded nothing as they are, and the origin to the caller.
  void reopen(PeerID peer, Counter start_counter, Lamport start_lamport, const Frontiers& frontiers,
              std::int64_t latest_timestamp, InternalString origin);
  void restart(PeerID peer, Counter start_counter, Lamport start_lamport, const Frontiers& frontiers,
               std::int64_t latest_timestamp);
  // Appends the op built from the content in place, after its hint.
  template <class Content>
  void record(ContainerIdx idx, Content&& content);
  // Appends an op built at the next counter, after its hint.
  void record_op(Op&& op);
  // Applies a text op built at the next counter to the text's state, then
  // keeps it with its hint.
  std::expected<void, VornError> apply_built_text_op(RichtextContainerState& text, Op&& op,
                                                     const PlainTextHint& hint);

  // A head of a version the transaction or one before it in the slot
  // started at, beside an import, with its next lamport and timestamp as a
  // start looks them up.
  struct KnownHead {
    ID id;
    Lamport next_lamport = 0;
    std::int64_t timestamp = 0;
  };

  // The head's next lamport and timestamp: kept by the transaction in the
  // slot (`before`, finished, may be null) when it knew the head, else
  // looked up in the history.
  static KnownHead known_head(const Transaction* before, OpLog& log, ID id);
  static KnownHead look_up_head(OpLog& log, ID id);

  // commit_timestamp, inline where the commit reads it.
  std::int64_t timestamp_now() const;

  VornDoc* doc_;
  InternalString origin_;
  RleVec<Op> local_ops_;
  EditHints hints_;
  std::optional<std::int64_t> timestamp_;
  Frontiers frontiers_;
  std::shared_ptr<const std::string> commit_msg_;
  PeerID peer_;
  std::int64_t latest_timestamp_ = 0;
  Counter start_counter_ = 0;
  Counter next_counter_ = 0;
  Lamport start_lamport_ = 0;
  Lamport next_lamport_ = 0;
  bool finished_ = false;
  std::optional<KnownHead> head_;
};

}  // namespace vorn
