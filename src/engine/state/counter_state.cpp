/*
 * Keeps a counter as a running double and stores its bit pattern as eight little-endian bytes, so
 * what encode_snapshot writes comes back bit for bit through decode_value. decode_snapshot takes a
 * value already decoded.
 */
#include "engine/state/counter_state.h"

#include <bit>
#include <cstring>

namespace vorn {

CounterDiff CounterState::apply_diff_and_convert(const CounterInternalDiff& d, const DiffApplyContext&) {
  value_ += d.increment;
  // The difference returned is the step just added, whereas to_diff gives the running total.
  return {d.increment};
}

ApplyLocalOpReturn CounterState::apply_local_op(const RawOp& op) {
  const auto* inc = std::get_if<CounterIncrement>(&op.content);
  if (!inc) fault(kUnreachable);
  value_ += inc->delta;
  return {};
}

void CounterState::encode_snapshot(kestrane::base::Bytes& out) const {
  auto bits = std::bit_cast<std::uint64_t>(value_);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
}

std::expected<CounterState, VornError> CounterState::decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                                     kestrane::base::ByteView state) {
  if (!state.empty()) return std::unexpected(VornError::DecodeError{kDecodeCounterState});
  // decode_value yields only doubles, so another kind here is a caller's mistake and faults
  // instead of returning an error.
  if (value.kind() != VornValue::Kind::Double) fault("internal error: a counter value should be a double");
  return CounterState(idx, value.as_double());
}

std::expected<VornValue, VornError> CounterState::decode_value(kestrane::base::ByteView b) {
  if (b.empty()) return VornValue::from_double(0);
  if (b.size() != 8) return std::unexpected(VornError::DecodeError{kDecodeCounterValue});
  std::uint64_t bits = 0;
  // Byte k lands at bit 8k, the mirror of encode_snapshot: 1.0 is 00 00 00 00 00 00 F0 3F.
  for (int k = 0; k < 8; ++k) bits |= std::uint64_t{b[k]} << (8 * k);
  return VornValue::from_double(std::bit_cast<double>(bits));
}

}  // namespace vorn
