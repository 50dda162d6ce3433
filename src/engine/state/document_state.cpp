/*
 * Appends recorded differences to the pending event batch and answers length queries through the
 * container store, where only an entity length fetches and materializes the text state.
 */
#include "engine/state/document_state.h"

#include "engine/common/fault.h"

namespace vorn {

void DocumentState::record_diff(RecordedDocDiff diff) {
  if (!recording_ || diff.diff_list().empty()) return;
  // A batch holds one trigger. Callers run pre_txn first, which closes a batch with another
  // trigger, so a mismatch here faults.
  if (!batch_.empty() && batch_.back().trigger != diff.trigger) fault(kShouldCallPreTxn);
  batch_.push_back(std::move(diff).into_owned());
}

std::optional<std::uint64_t> DocumentState::get_text_len(ContainerIdx idx, PosType unit) {
  if (unit == PosType::Entity) {
    auto st = store_.get_state_mut(idx);
    if (!st) fault("internal error: a stored text state that does not decode");
    auto* text = std::get_if<RichtextContainerState>(*st);
    if (!text) fault("internal error: an entity length asked of a container that is not a text");
    text->materialize();
    return text->len(PosType::Entity);
  }
  auto n = store_.lookup(idx, [&](ContainerWrapper& w) { return w.text_len(unit); });
  // Either optional being empty reads as 0, so this path never returns nullopt.
  if (!n || !*n) return 0;
  return **n;
}

std::uint64_t DocumentState::get_list_len(ContainerIdx idx) {
  auto n = store_.lookup(idx, [](ContainerWrapper& w) { return w.list_len(); });
  return n ? *n : 0;
}

bool DocumentState::has_decoded_state(ContainerIdx idx) {
  ContainerWrapper* w = store_.inner().slot(idx);
  return w && w->is_decoded();
}

}  // namespace vorn
