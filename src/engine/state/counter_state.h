#pragma once

#include <expected>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/state/raw_op.h"
#include "engine/state/state_records.h"

namespace vorn {

inline constexpr const char* kDecodeCounterState = "Decode counter state failed";
inline constexpr const char* kDecodeCounterValue = "Decode counter value failed";

// A counter: the plain f64 sum of every increment applied, in order.
class CounterState {
 public:
  explicit CounterState(ContainerIdx idx, double value = 0) : idx_(idx), value_(value) {}

  ContainerIdx idx() const { return idx_; }
  double value() const { return value_; }

  CounterDiff apply_diff_and_convert(const CounterInternalDiff& d, const DiffApplyContext&);
  void apply_diff(const CounterInternalDiff& d, const DiffApplyContext& ctx) { apply_diff_and_convert(d, ctx); }
  ApplyLocalOpReturn apply_local_op(const RawOp& op);
  CounterDiff to_diff() const { return {value_}; }
  VornValue get_value() const { return VornValue::from_double(value_); }
  bool is_state_empty() const { return false; }
  std::optional<ChildIndex> get_child_index(const ContainerID&) const { return std::nullopt; }
  // Value bytes: the binary64 little-endian; no state bytes.
  void encode_snapshot(kestrane::base::Bytes& out) const;
  static std::expected<CounterState, VornError> decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                                kestrane::base::ByteView state);
  // The container store's reader of counter value bytes: none is 0.0.
  static std::expected<VornValue, VornError> decode_value(kestrane::base::ByteView value_bytes);

 private:
  ContainerIdx idx_;
  double value_;
};

}  // namespace vorn
