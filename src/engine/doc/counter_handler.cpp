/*
 * Adds deltas to a counter and reads the sum: a detached handler uses a locked double of its own,
 * an attached one records an op in its document's transaction and reads the document's state.
 */
#include "engine/doc/counter_handler.h"

#include "engine/common/vorn_lock.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {

struct CounterHandler::Detached {
  VornMutex<double> value{0.0};
};

CounterHandler CounterHandler::new_detached() {
  // The document is null here, so methods must test detached_ before using doc_.
  CounterHandler h(nullptr, ContainerID::placeholder(ContainerType::counter()), ContainerIdx{});
  h.detached_ = std::make_shared<Detached>();
  return h;
}

std::expected<void, VornError> CounterHandler::increment(double delta) {
  if (detached_) {
    *detached_->value.lock() += delta;
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return increment_with_txn(txn, delta); });
}

std::expected<void, VornError> CounterHandler::increment_with_txn(Transaction& txn, double delta) {
  // A detached counter has no container for an op to name, so its own sum is left as it was.
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  return txn.apply_local_op(idx_, RawOp{idx_, {}, 0, CounterIncrement{delta}},
                            OpContent(FutureContent(FutureCounter{delta})), EditHint(CounterAdded{delta}));
}

double CounterHandler::get_value() const {
  if (detached_) return *detached_->value.lock();
  auto st = doc_->state().lock();
  auto v = st->store().get_value(idx_);
  if (!v) fault("internal error: a stored counter state that does not decode");
  // With no value stored yet, the sum is 0.
  if (!*v) return 0;
  if ((*v)->kind() != VornValue::Kind::Double) fault("internal error: a counter whose value is not a double");
  return (*v)->as_double();
}

}  // namespace vorn
