// The commit of a document whose pre-commit subscribers are offered the
// change first, out of the way of the commit every edit takes.

#include <optional>
#include <utility>

#include "engine/doc/vorn_doc.h"

namespace vorn {

[[gnu::cold]] PreCommitOffer Transaction::pre_commit_offer() const {
  const std::int64_t len = static_cast<std::int64_t>(next_counter_) - start_counter_;
  return PreCommitOffer{
      ChangeSummary{start_lamport_, ID{peer_, start_counter_}, commit_timestamp(), commit_msg_, frontiers_, len},
      std::string(origin_.as_str()), std::make_shared<PendingChangeOverrides>()};
}

[[gnu::cold]] CommitTip Transaction::commit_offered(OpLog& log, DocumentState& st, const PreCommitOffer& offer) {
  if (auto msg = offer.overrides->commit_msg()) commit_msg_ = std::move(msg);
  const std::int64_t ts = offer.overrides->timestamp().value_or(offer.change.timestamp);
  return commit_held(log, st, &ts);
}

namespace {

// The transaction a commit offers, out of its slot while the subscribers
// run: what one of them asks of the document finds none open, and the
// state inside one. Back in its slot however the offer ends.
class OfferedTransactionAside {
 public:
  explicit OfferedTransactionAside(std::optional<Transaction>& slot) : slot_(slot), kept_(std::move(slot)) {
    slot.reset();
  }
  ~OfferedTransactionAside() { slot_ = std::move(kept_); }
  OfferedTransactionAside(const OfferedTransactionAside&) = delete;
  OfferedTransactionAside& operator=(const OfferedTransactionAside&) = delete;

 private:
  std::optional<Transaction>& slot_;
  std::optional<Transaction> kept_;
};

}  // namespace

[[gnu::cold]] CommitTip VornDoc::commit_offered(const ReentrantLock::Hold& held, std::optional<Transaction>& slot) {
  const PreCommitOffer offer = slot->pre_commit_offer();
  {
    OfferedTransactionAside aside(slot);
    pre_commit_.emit(offer);
  }
  return slot->commit_offered(oplog_.under(held), state_.under(held), offer);
}

}  // namespace vorn
